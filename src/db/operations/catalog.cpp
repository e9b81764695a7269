/*
 * Reads database metadata (databases, schemas, objects and table columns) from Postgres, MySQL or
 * SQLite and returns it as JSON. A request gets a pool for its connection id and database, picks
 * catalog SQL by driver, and turns the result cells into typed values through the small cell
 * helpers, which report an unexpected cell type as an error. Schema, object and column listings go
 * through a text cache: a hit counts only if it parses and has the expected shape, otherwise the
 * catalog is queried again and the entry rewritten. The same JSON therefore serves as both answer
 * and cache format, so its writers and readers must change together. Database listings are not
 * cached here.
 */
#include <fmt/format.h>

#include "core/runtime.h"
#include "db/db.h"
#include "db/internal/db_ops.h"

namespace vashel {

namespace db {

// Holds one pooled connection for a single statement. If none can be acquired, that error is
// returned and nothing is run. Consecutive calls may get different connections, so nothing that
// depends on session state should be split over several calls.
Expected<DbOutcome> pool_run(const DbPool& pool, const std::string& sql,
                             const std::vector<DbParam>& params, StatementCheck check,
                             RowText* text) {
    VASHEL_ASSIGN_OR_RETURN(PooledConnection conn, pool.core->acquire());
    return conn->run(sql, params, check, text);
}

// A builder records its fault instead of reporting it while the statement is being built, so the
// fault has to be checked here, before its SQL and parameters are used.
Expected<DbOutcome> run_statement(DbConnection& conn, const DbStatementBuilder& builder) {
    if (builder.fault()) return unexpected(*builder.fault());
    return conn.run(builder.sql(), builder.params());
}

// Checks the builder's fault before touching the pool, so a badly built statement doesn't take a
// connection.
Expected<DbOutcome> run_statement(const DbPool& pool, const DbStatementBuilder& builder) {
    if (builder.fault()) return unexpected(*builder.fault());
    return pool_run(pool, builder.sql(), builder.params());
}

// Accepts strings and integers, so a catalog value that arrives as the number 42 becomes "42".
// Null, booleans and fractions are errors. Strings take their own branch because dump() would wrap
// them in JSON quotes.
Expected<std::string> cell_text(const Json& cell) {
    if (cell.is_string()) return cell.get<std::string>();
    if (cell.is_number_integer()) return cell.dump();
    return unexpected(fmt::format("a catalog value is not text: {}", cell.dump()));
}

// For cells that may be missing: whatever cell_text rejects becomes nullopt and its error message
// is dropped. Unlike opt_string, this still turns an integer into text.
std::optional<std::string> cell_opt_text(const Json& cell) {
    auto t = cell_text(cell);
    if (!t.has_value()) return std::nullopt;
    return std::move(t).value();
}

namespace {

// Takes both forms in which the column queries deliver flags: Postgres has a real boolean type,
// while MySQL's true and false are the integers 1 and 0. Only 1 counts as true, so 0 and 2 both
// give false; text and null are errors.
Expected<bool> cell_bool(const Json& cell) {
    if (cell.is_boolean()) return cell.get<bool>();
    if (cell.is_number_integer()) return cell.get<int64_t>() == 1;
    return unexpected(fmt::format("a catalog value is not a boolean: {}", cell.dump()));
}

// Takes a number either as a JSON integer or as decimal text.
Expected<int32_t> cell_i32(const Json& cell) {
    if (cell.is_number_integer()) return static_cast<int32_t>(cell.get<int64_t>());
    if (cell.is_string()) {
        const std::string& s = cell.get_ref<const std::string&>();
        char* end = nullptr;
        const long long v = std::strtoll(s.c_str(), &end, 10);
        // The whole string must have been consumed: "12" gives 12, while "12a" stops at the 'a'
        // and falls through to the error. The empty check is needed because strtoll on "" leaves
        // end at the start, which is also the end of the string.
        if (!s.empty() && end == s.c_str() + s.size()) return static_cast<int32_t>(v);
    }
    return unexpected(fmt::format("a catalog value is not an integer: {}", cell.dump()));
}

// Reads past the end of a row as null, so a short row shows up as a cell error or an absent
// optional instead of an invalid access. The result refers either into the row or to the shared
// static null, so don't keep it beyond the row's lifetime.
const Json& at(const std::vector<Json>& row, size_t i) {
    static const Json null;
    return i < row.size() ? row[i] : null;
}

// Index of a named column of an outcome.
size_t column_index(const DbOutcome& out, std::string_view name) {
    for (size_t i = 0; i < out.columns.size(); ++i) {
        if (out.columns[i].name == name) return i;
    }
    // "Not found" is the column count, which at() then reads as null for rows no longer than the
    // column list. Callers can thus pass the index on unchecked.
    return out.columns.size();
}

// An absent value becomes JSON null rather than a missing key; read_column_infos relies on the key
// being there.
Json opt_json(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json();
}

// Strict counterpart of cell_opt_text: a cell that is not a string, including a number, counts as
// absent.
std::optional<std::string> opt_string(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

// The ten output columns are read by position in fetch_server_columns, so their order must match
// kMySqlColumnsSql. The foreign key parts are scalar subqueries, where a second row would be an
// error in Postgres; LIMIT 1 prevents that for a column with several foreign keys. A column
// without one gets null there.
const char* kPgColumnsSql =
    "SELECT c.column_name, c.data_type, c.is_nullable, c.ordinal_position, EXISTS (SELECT 1 FROM "
    "information_schema.key_column_usage kcu JOIN information_schema.table_constraints tc ON "
    "kcu.constraint_name = tc.constraint_name AND kcu.constraint_schema = tc.constraint_schema "
    "WHERE kcu.table_schema = c.table_schema AND kcu.table_name = c.table_name AND "
    "kcu.column_name = c.column_name AND tc.constraint_type = 'PRIMARY KEY') AS is_pk, "
    "c.column_default IS NOT NULL AS has_default, c.column_default, (SELECT ccu.table_name FROM "
    "information_schema.key_column_usage kcu JOIN information_schema.constraint_column_usage ccu "
    "ON ccu.constraint_name = kcu.constraint_name AND ccu.constraint_schema = "
    "kcu.constraint_schema JOIN information_schema.table_constraints tc ON tc.constraint_name = "
    "kcu.constraint_name AND tc.constraint_schema = kcu.constraint_schema WHERE kcu.table_schema "
    "= c.table_schema AND kcu.table_name = c.table_name AND kcu.column_name = c.column_name AND "
    "tc.constraint_type = 'FOREIGN KEY' LIMIT 1) AS fk_table, (SELECT ccu.column_name FROM "
    "information_schema.key_column_usage kcu JOIN information_schema.constraint_column_usage ccu "
    "ON ccu.constraint_name = kcu.constraint_name AND ccu.constraint_schema = "
    "kcu.constraint_schema JOIN information_schema.table_constraints tc ON tc.constraint_name = "
    "kcu.constraint_name AND tc.constraint_schema = kcu.constraint_schema WHERE kcu.table_schema "
    "= c.table_schema AND kcu.table_name = c.table_name AND kcu.column_name = c.column_name AND "
    "tc.constraint_type = 'FOREIGN KEY' LIMIT 1) AS fk_column, (SELECT ccu.table_schema FROM "
    "information_schema.key_column_usage kcu JOIN information_schema.constraint_column_usage ccu "
    "ON ccu.constraint_name = kcu.constraint_name AND ccu.constraint_schema = "
    "kcu.constraint_schema JOIN information_schema.table_constraints tc ON tc.constraint_name = "
    "kcu.constraint_name AND tc.constraint_schema = kcu.constraint_schema WHERE kcu.table_schema "
    "= c.table_schema AND kcu.table_name = c.table_name AND kcu.column_name = c.column_name AND "
    "tc.constraint_type = 'FOREIGN KEY' LIMIT 1) AS fk_schema FROM information_schema.columns c "
    "WHERE c.table_schema = $1 AND c.table_name = $2 ORDER BY c.ordinal_position";

// The test for a referenced table sits in the ON clause, not in WHERE. It skips key usage rows
// that belong to primary or unique keys, while the LEFT JOIN still keeps columns without a foreign
// key. In WHERE it would drop those columns from the listing.
const char* kMySqlColumnsSql =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.ORDINAL_POSITION, IF(c.COLUMN_KEY = "
    "'PRI', true, false) AS is_pk, IF(c.COLUMN_DEFAULT IS NOT NULL, true, false) AS has_default, "
    "c.COLUMN_DEFAULT, kcu.REFERENCED_TABLE_NAME AS fk_table, kcu.REFERENCED_COLUMN_NAME AS "
    "fk_column, kcu.REFERENCED_TABLE_SCHEMA AS fk_schema FROM information_schema.COLUMNS c LEFT "
    "JOIN information_schema.KEY_COLUMN_USAGE kcu ON c.TABLE_SCHEMA = kcu.TABLE_SCHEMA AND "
    "c.TABLE_NAME = kcu.TABLE_NAME AND c.COLUMN_NAME = kcu.COLUMN_NAME AND "
    "kcu.REFERENCED_TABLE_NAME IS NOT NULL WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? ORDER BY "
    "c.ORDINAL_POSITION";

// Runs the Postgres or MySQL query, both of which take the schema first and the table second. For
// MySQL the schema is the database name, as db_list_schemas reports it. One unreadable required
// cell fails the whole call, so a partial list is not returned.
Expected<std::vector<DbColumnInfo>> fetch_server_columns(const DbPool& pool,
                                                         const std::string& schema,
                                                         const std::string& table) {
    const bool pg = pool.driver == DbDriver::Postgres;
    auto out = pool_run(pool, pg ? kPgColumnsSql : kMySqlColumnsSql,
                        {text_param(schema), text_param(table)});
    if (!out.has_value()) {
        return unexpected(fmt::format("query failed fetching columns: {}", out.error()));
    }
    std::vector<DbColumnInfo> list;
    for (const auto& row : out->rows) {
        DbColumnInfo c;
        VASHEL_ASSIGN_OR_RETURN(c.name, cell_text(at(row, 0)));
        // One entry per column: a second foreign key of the same column is left out.
        bool seen = false;
        // The MySQL join yields one row per foreign key. If a column refers to two tables, it
        // arrives twice, and only the first row supplies its foreign key fields.
        for (const DbColumnInfo& e : list)
            seen = seen || e.name == c.name;
        if (seen) continue;
        VASHEL_ASSIGN_OR_RETURN(c.data_type, cell_text(at(row, 1)));
        VASHEL_ASSIGN_OR_RETURN(std::string nullable, cell_text(at(row, 2)));
        c.nullable = nullable == "YES";
        VASHEL_ASSIGN_OR_RETURN(c.ordinal, cell_i32(at(row, 3)));
        VASHEL_ASSIGN_OR_RETURN(c.is_primary_key, cell_bool(at(row, 4)));
        VASHEL_ASSIGN_OR_RETURN(c.has_default, cell_bool(at(row, 5)));
        // These four are optional, so a null cell simply leaves the field unset, unlike the
        // required cells above, where null is an error.
        c.default_value = opt_string(at(row, 6));
        c.fk_table = opt_string(at(row, 7));
        c.fk_column = opt_string(at(row, 8));
        c.fk_schema = opt_string(at(row, 9));
        list.push_back(std::move(c));
    }
    return list;
}

Expected<std::vector<DbColumnInfo>> fetch_sqlite_columns(const DbPool& pool,
                                                         const std::string& table) {
    const std::string quoted = db_quote_ident(DbDriver::Sqlite, table);
    if (table.find('\0') != std::string::npos) {
        return unexpected("query failed fetching columns: name contains a NUL character");
    }
    auto info = pool_run(pool, fmt::format("PRAGMA table_info({})", quoted));
    if (!info.has_value()) {
        return unexpected(fmt::format("query failed fetching columns: {}", info.error()));
    }
    // Failure here is tolerated: the fks.has_value() test below skips the lookup, and the columns
    // are returned without foreign key details.
    auto fks = pool_run(pool, fmt::format("PRAGMA foreign_key_list({})", quoted));
    std::vector<DbColumnInfo> list;
    const size_t name_i = column_index(*info, "name"), type_i = column_index(*info, "type"),
                 notnull_i = column_index(*info, "notnull"), pk_i = column_index(*info, "pk"),
                 cid_i = column_index(*info, "cid"), dflt_i = column_index(*info, "dflt_value");
    for (const auto& row : info->rows) {
        DbColumnInfo c;
        VASHEL_ASSIGN_OR_RETURN(c.name, cell_text(at(row, name_i)));
        // SQLite allows columns declared without a type, so a missing type becomes an empty string
        // instead of failing the listing.
        c.data_type = cell_opt_text(at(row, type_i)).value_or("");
        VASHEL_ASSIGN_OR_RETURN(int32_t notnull, cell_i32(at(row, notnull_i)));
        c.nullable = notnull == 0;
        VASHEL_ASSIGN_OR_RETURN(int32_t pk, cell_i32(at(row, pk_i)));
        c.is_primary_key = pk > 0;
        // SQLite's cid starts at 0, whereas ordinal_position in the server queries starts at 1.
        // The first column therefore has ordinal 0 here and 1 there.
        VASHEL_ASSIGN_OR_RETURN(c.ordinal, cell_i32(at(row, cid_i)));
        c.default_value = opt_string(at(row, dflt_i));
        c.has_default = c.default_value.has_value();
        if (fks.has_value()) {
            const size_t from_i = column_index(*fks, "from"), table_i = column_index(*fks, "table"),
                         to_i = column_index(*fks, "to");
            for (const auto& fk : fks->rows) {
                // Comparing an optional with a string is false when the optional is empty, so a
                // row without a usable "from" value can't match.
                if (opt_string(at(fk, from_i)) == c.name) {
                    c.fk_table = opt_string(at(fk, table_i));
                    // SQLite leaves "to" null when the foreign key names only the parent table, so
                    // fk_table can be set while fk_column is not. fk_schema is never set on this
                    // path.
                    c.fk_column = opt_string(at(fk, to_i));
                    // The first matching foreign key wins, which keeps one entry per column, as on
                    // the server path.
                    break;
                }
            }
        }
        list.push_back(std::move(c));
    }
    return list;
}

// Validates a cached name list. A single malformed entry rejects the whole list, so the caller
// queries again instead of showing an incomplete one. An empty array is valid and gives an empty
// list.
std::optional<std::vector<std::string>> read_names(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const Json& e : value) {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) return std::nullopt;
        names.push_back(e["name"].get<std::string>());
    }
    return names;
}

// Inverse of read_names: the names a and b become [{"name":"a"},{"name":"b"}]. No names gives an
// empty array, not null.
Json names_json(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const std::string& n : names)
        out.push_back(Json{{"name", n}});
    return out;
}

}  // namespace

// These keys are both the answer's format and the cache's. A key renamed or added here needs the
// same change in read_column_infos, or cached lists will be rejected or lose the new field.
Json column_info_json(const DbColumnInfo& c) {
    Json j = Json::object();
    j["name"] = c.name;
    j["dataType"] = c.data_type;
    j["nullable"] = c.nullable;
    j["isPrimaryKey"] = c.is_primary_key;
    j["ordinal"] = c.ordinal;
    j["hasDefault"] = c.has_default;
    j["defaultValue"] = opt_json(c.default_value);
    j["fkTable"] = opt_json(c.fk_table);
    j["fkColumn"] = opt_json(c.fk_column);
    j["fkSchema"] = opt_json(c.fk_schema);
    return j;
}

Json column_infos_json(const std::vector<DbColumnInfo>& columns) {
    Json out = Json::array();
    for (const DbColumnInfo& c : columns)
        out.push_back(column_info_json(c));
    return out;
}

// Reads back what column_infos_json wrote. Any missing key or wrong type yields nullopt for the
// whole list, which db_table_columns treats as a cache miss.
std::optional<std::vector<DbColumnInfo>> read_column_infos(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<DbColumnInfo> out;
    // Returns whether the entry is acceptable, not whether it has a value: null is fine and leaves
    // the field unset, but an absent key is a mismatch. The contains test must come first because
    // indexing a const object with an absent key is undefined.
    auto opt = [](const Json& o, const char* key, std::optional<std::string>& field) {
        if (!o.contains(key)) return false;
        const Json& v = o[key];
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        field = v.get<std::string>();
        return true;
    };
    for (const Json& o : value) {
        if (!o.is_object()) return std::nullopt;
        DbColumnInfo c;
        // at() throws on an absent key and get() on an incompatible type. Catching here turns both
        // into an ordinary mismatch, so stale cache text can't raise an exception in the caller.
        try {
            c.name = o.at("name").get<std::string>();
            c.data_type = o.at("dataType").get<std::string>();
            c.nullable = o.at("nullable").get<bool>();
            c.is_primary_key = o.at("isPrimaryKey").get<bool>();
            c.ordinal = o.at("ordinal").get<int32_t>();
            c.has_default = o.at("hasDefault").get<bool>();
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (!opt(o, "defaultValue", c.default_value) || !opt(o, "fkTable", c.fk_table) ||
            !opt(o, "fkColumn", c.fk_column) || !opt(o, "fkSchema", c.fk_schema))
            return std::nullopt;
        out.push_back(std::move(c));
    }
    return out;
}

// Shared column lookup: cache first, then the driver's own query. The pool must belong to the same
// config_id and database as the arguments, because the key is built from the arguments and the
// query runs on the pool.
Expected<std::vector<DbColumnInfo>> db_table_columns(const DbPool& pool,
                                                     const std::string& config_id,
                                                     const std::string& database,
                                                     const std::string& schema,
                                                     const std::string& table) {
    // For example, c1, app, public and users give "c1::app::public::users::columns". The suffix
    // keeps these entries apart from the schema and object listings.
    const std::string key =
        fmt::format("{}::{}::{}::{}::columns", config_id, database, schema, table);
    if (auto text = db_metadata_cache_get(key)) {
        if (auto parsed = parse_json(*text); parsed.has_value()) {
            if (auto list = read_column_infos(parsed.value())) return std::move(*list);
        }
    }
    // A failed fetch returns from here, before the put below, so errors are never cached and the
    // next call tries again.
    VASHEL_ASSIGN_OR_RETURN(auto list, pool.driver == DbDriver::Sqlite
                                           ? fetch_sqlite_columns(pool, table)
                                           : fetch_server_columns(pool, schema, table));
    db_metadata_cache_put(key, dump_compact(column_infos_json(list)));
    return list;
}

}  // namespace db

using namespace db;

// A non-empty database argument is echoed back as the only entry, without looking up the
// connection or checking that the database exists. Otherwise the server is asked, using the
// database stored for the connection.
Expected<Json> db_list_databases(const std::string& config_id,
                                 const std::optional<std::string>& database) {
    if (database && !database->empty()) return Json::array({Json{{"name", *database}}});
    // The id is captured by value, so the work holds its own copy rather than a reference to the
    // caller's string.
    return run_blocking(kPanic, [config_id]() -> Expected<Json> {
        const DbClientSettings settings = read_db_settings();
        std::string db_name;
        {
            VASHEL_ASSIGN_OR_RETURN(auto guard, input_registry().lock());
            auto it = guard->find(config_id);
            if (it == guard->end()) return unexpected(fmt::format("not connected: {}", config_id));
            db_name = it->second.database.value_or("");
        }
        VASHEL_ASSIGN_OR_RETURN(
            DbPool pool,
            db_get_or_create_pool(config_id, db_name, settings.max_pool_size_per_connection));
        // SQLite calls its primary database "main". The pool is still obtained first, so a failure
        // to get it is reported rather than hidden behind this fixed answer.
        if (pool.driver == DbDriver::Sqlite) return Json::array({Json{{"name", "main"}}});
        const bool pg = pool.driver == DbDriver::Postgres;
        auto out = pool_run(pool, pg ? "SELECT datname FROM pg_database WHERE datistemplate = "
                                       "false ORDER BY datname"
                                     : "SHOW DATABASES");
        if (!out.has_value()) return unexpected(fmt::format("query failed: {}", out.error()));
        std::vector<std::string> names;
        for (const auto& row : out->rows) {
            auto name = cell_text(at(row, 0));
            if (!name.has_value()) return unexpected(fmt::format("query failed: {}", name.error()));
            // MySQL's SHOW DATABASES also lists the server's own schemas, so they are filtered out
            // by name here. The Postgres query already leaves out templates through its WHERE
            // clause.
            if (!pg) {
                const std::string& n = name.value();
                if (n == "information_schema" || n == "performance_schema" || n == "mysql" ||
                    n == "sys")
                    continue;
            }
            names.push_back(std::move(name).value());
        }
        return names_json(names);
    });
}

// Only Postgres is actually queried, and only its answer is cached. SQLite gets the fixed name
// "public", and MySQL, where schema and database are the same thing, gets the database name back.
Expected<Json> db_list_schemas(const std::string& config_id, const std::string& database) {
    return run_blocking(kPanic, [config_id, database]() -> Expected<Json> {
        const DbClientSettings settings = read_db_settings();
        VASHEL_ASSIGN_OR_RETURN(
            DbPool pool,
            db_get_or_create_pool(config_id, database, settings.max_pool_size_per_connection));
        if (pool.driver == DbDriver::Sqlite) return Json::array({Json{{"name", "public"}}});
        if (pool.driver == DbDriver::MySql) return Json::array({Json{{"name", database}}});
        const std::string key = fmt::format("{}::{}::schemas", config_id, database);
        if (auto text = db_metadata_cache_get(key)) {
            if (auto parsed = parse_json(*text); parsed.has_value()) {
                // Rebuilding the answer from the parsed names gives a hit the same shape as a
                // fresh result.
                if (auto names = read_names(parsed.value())) return names_json(*names);
            }
        }
        auto out = pool_run(pool,
                            "SELECT schema_name FROM information_schema.schemata WHERE schema_name "
                            "NOT LIKE 'pg_%' AND schema_name != 'information_schema' ORDER BY "
                            "schema_name");
        if (!out.has_value()) return unexpected(fmt::format("query failed: {}", out.error()));
        std::vector<std::string> names;
        for (const auto& row : out->rows) {
            auto name = cell_text(at(row, 0));
            if (!name.has_value()) return unexpected(fmt::format("query failed: {}", name.error()));
            names.push_back(std::move(name).value());
        }
        Json answer = names_json(names);
        db_metadata_cache_put(key, dump_compact(answer));
        return answer;
    });
}

// Lists the tables, views and other objects of one schema as name, schema and objectType. The pool
// is obtained before the cache is consulted, so a connection error is returned even when a listing
// is cached.
Expected<Json> db_list_objects(const std::string& config_id, const std::string& database,
                               const std::string& schema) {
    return run_blocking(kPanic, [config_id, database, schema]() -> Expected<Json> {
        const DbClientSettings settings = read_db_settings();
        VASHEL_ASSIGN_OR_RETURN(
            DbPool pool,
            db_get_or_create_pool(config_id, database, settings.max_pool_size_per_connection));
        const std::string key = fmt::format("{}::{}::{}::objects", config_id, database, schema);
        if (auto text = db_metadata_cache_get(key)) {
            if (auto parsed = parse_json(*text); parsed.has_value() && parsed->is_array()) {
                bool ok = true;
                // Every entry needs all three string fields, or the cached text is ignored and the
                // catalog queried again. An empty array passes, so a schema without objects is
                // served from the cache too.
                for (const Json& o : parsed.value()) {
                    ok = ok && o.is_object() && o.contains("name") && o["name"].is_string() &&
                         o.contains("schema") && o["schema"].is_string() &&
                         o.contains("objectType") && o["objectType"].is_string();
                }
                if (ok) return std::move(parsed).value();
            }
        }
        Json answer = Json::array();
        auto add = [&](const std::string& name, const std::string& type) {
            Json o = Json::object();
            o["name"] = name;
            o["schema"] = schema;
            o["objectType"] = type;
            answer.push_back(std::move(o));
        };
        // One catalog query with its error format and the kind given to its rows. With a null
        // kind, the query must return the type as its second column.
        struct Query {
            const char* sql;
            const char* failure;
            const char* kind;  // nullptr: from the second column
        };
        std::vector<Query> queries;
        std::vector<DbParam> params = {text_param(schema)};
        if (pool.driver == DbDriver::Postgres) {
            // The groups are appended in this order, so names are sorted within a query's results
            // but not across the whole answer. DISTINCT folds overloaded routines, which share a
            // name, into one entry.
            queries = {
                {"SELECT table_name, table_type FROM information_schema.tables WHERE table_schema "
                 "= $1 AND table_type IN ('BASE TABLE','VIEW') ORDER BY table_name",
                 "query failed (tables): {}", nullptr},
                {"SELECT matviewname FROM pg_matviews WHERE schemaname = $1 ORDER BY matviewname",
                 "query failed (matviews): {}", "matview"},
                {"SELECT DISTINCT routine_name FROM information_schema.routines WHERE "
                 "routine_schema = $1 ORDER BY routine_name",
                 "query failed (routines): {}", "function"},
                {"SELECT sequence_name FROM information_schema.sequences WHERE sequence_schema = "
                 "$1 ORDER BY sequence_name",
                 "query failed (sequences): {}", "sequence"},
            };
        } else if (pool.driver == DbDriver::MySql) {
            queries = {
                {"SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE "
                 "TABLE_SCHEMA = ? ORDER BY TABLE_NAME",
                 "query failed (tables): {}", nullptr}};
        } else {
            // The SQLite statement has no placeholder, so the schema parameter is removed. The
            // schema still appears in each entry, as the caller passed it.
            params.clear();
            queries = {
                {"SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND "
                 "name NOT LIKE 'sqlite_%' ORDER BY name",
                 "query failed: {}", nullptr}};
        }
        for (const Query& q : queries) {
            auto out = pool_run(pool, q.sql, params);
            if (!out.has_value()) {
                // The format string is chosen at run time, so fmt can't check it at compile time
                // and needs fmt::runtime. Any new failure text must therefore keep exactly one {}
                // for the error. Returning here discards what earlier queries gathered and leaves
                // the cache untouched.
                return unexpected(fmt::format(fmt::runtime(q.failure), out.error()));
            }
            for (const auto& row : out->rows) {
                auto name = cell_text(at(row, 0));
                if (!name.has_value()) {
                    return unexpected(fmt::format(fmt::runtime(q.failure), name.error()));
                }
                std::string kind;
                if (q.kind != nullptr) {
                    kind = q.kind;
                } else {
                    auto type = cell_text(at(row, 1));
                    if (!type.has_value()) {
                        return unexpected(fmt::format(fmt::runtime(q.failure), type.error()));
                    }
                    // SQLite already reports "table" or "view". The servers report "VIEW" or, for
                    // instance, "BASE TABLE", and whatever isn't "VIEW" becomes "table".
                    kind = pool.driver == DbDriver::Sqlite ? type.value()
                           : type.value() == "VIEW"        ? "view"
                                                           : "table";
                }
                add(name.value(), kind);
            }
        }
        // Reached only when every query has succeeded, so a partial listing is never stored.
        db_metadata_cache_put(key, dump_compact(answer));
        return answer;
    });
}

// Gets the pool and leaves caching and driver choice to db_table_columns. The lambda copies all
// four strings, so it doesn't refer to the caller's arguments.
Expected<Json> db_get_table_columns(const std::string& config_id, const std::string& database,
                                    const std::string& schema, const std::string& table) {
    return run_blocking(kPanic, [=]() -> Expected<Json> {
        const DbClientSettings settings = read_db_settings();
        VASHEL_ASSIGN_OR_RETURN(
            DbPool pool,
            db_get_or_create_pool(config_id, database, settings.max_pool_size_per_connection));
        VASHEL_ASSIGN_OR_RETURN(auto list,
                                db_table_columns(pool, config_id, database, schema, table));
        return column_infos_json(list);
    });
}

}  // namespace vashel
