/*
 * Turns row edits given as JSON into INSERT, UPDATE and DELETE statements and runs them, singly or
 * as one batch in a transaction. The builders only compose text and bind values; the operations
 * get a pool, list the table's columns for typing, call a builder, run the result and invalidate
 * the table's cached metadata after success. An update has to match exactly one row or it is
 * rolled back. The readers at the end convert request JSON into the payloads, taking each record
 * by field name or by position.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/runtime.h"
#include "db/db.h"
#include "db/internal/db_edit.h"
#include "db/internal/db_ops.h"

namespace vashel {

namespace db {

namespace {

// SQLite gets the bare table name and the schema is ignored; the other drivers get schema and
// table joined by a dot, each appended as an identifier.
void append_target(DbStatementBuilder& b, const std::string& schema, const std::string& table) {
    if (b.driver() != DbDriver::Sqlite) {
        b.append_ident(schema);
        b.append(".");
    }
    b.append_ident(table);
}

// Members in ascending byte order of their keys.
std::vector<std::pair<std::string, const Json*>> sorted_members(const Json& object) {
    // The map does the sorting, so the same members give the same statement text. The pointers
    // refer into `object`, which must outlive the result and stay unchanged while it is used.
    std::map<std::string, const Json*> sorted;
    for (auto it = object.begin(); it != object.end(); ++it)
        sorted[it.key()] = &it.value();
    return {sorted.begin(), sorted.end()};
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

// Builds one insert from the members of the row. The column list and the value list walk the same
// sorted members, so their positions agree: {"b":2,"a":null} gives columns a, b and the values
// NULL and a bound 2. A column absent from the row is left out of the statement, which leaves its
// value to the database.
Expected<DbStatementBuilder> build_insert(DbDriver driver, const DbInsertPayload& p,
                                          const std::vector<DbColumnInfo>& columns,
                                          DbBindMode mode) {
    if (!p.row.is_object() || p.row.empty()) return unexpected("no columns to insert");
    const auto members = sorted_members(p.row);
    DbStatementBuilder b(driver);
    b.append("INSERT INTO ");
    append_target(b, p.schema, p.table);
    b.append(" (");
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) b.append(", ");
        b.append_ident(members[i].first);
    }
    b.append(") VALUES (");
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) b.append(", ");
        const Json& v = *members[i].second;
        // A null is written as a literal, so nothing is bound for it and its column type is not
        // looked up.
        if (v.is_null()) {
            b.append("NULL");
        } else {
            db_bind_json_value(b, v, column_type_text(columns, members[i].first), mode,
                               members[i].first);
        }
    }
    b.append(")");
    return b;
}

// Has three outcomes: a statement, an empty optional when there is nothing to set, or an error
// when the key cannot form a full WHERE clause. `values` carries both the new values and the key:
// with primary key id, {"id":7,"name":"x"} sets name and filters on id = 7. Key columns are left
// out of SET, so this path cannot change a key.
Expected<std::optional<DbStatementBuilder>> build_update(DbDriver driver, const DbUpdatePayload& p,
                                                         const std::vector<DbColumnInfo>& columns,
                                                         DbBindMode mode) {
    if (!p.values.is_object()) return std::optional<DbStatementBuilder>();
    auto is_key = [&](const std::string& name) {
        return std::find(p.primary_key.begin(), p.primary_key.end(), name) != p.primary_key.end();
    };
    DbStatementBuilder b(driver);
    b.append("UPDATE ");
    append_target(b, p.schema, p.table);
    b.append(" SET ");
    bool any = false;
    for (const auto& [key, value] : sorted_members(p.values)) {
        if (is_key(key)) continue;
        if (any) b.append(", ");
        any = true;
        b.append_ident(key);
        b.append(" = ");
        if (value->is_null()) {
            b.append("NULL");
        } else {
            db_bind_json_value(b, *value, column_type_text(columns, key), mode, key);
        }
    }
    // This comes before the key checks, so a payload that sets nothing is a no-op even when its
    // key values are missing.
    if (!any) return std::optional<DbStatementBuilder>();
    // A partial key is refused because it could match several rows: with key (a, b) and only a
    // given, the error names b. An empty key list has nothing present and ends in the first error,
    // so no update is built without a WHERE clause.
    std::vector<std::string> present, missing;
    for (const std::string& name : p.primary_key) {
        (p.values.contains(name) ? present : missing).push_back(name);
    }
    if (present.empty()) return unexpected("no primary key values for WHERE clause");
    if (!missing.empty()) {
        return unexpected(
            fmt::format("missing primary key value for WHERE clause: {}", join(missing)));
    }
    b.append(" WHERE ");
    bool first = true;
    // Conditions follow the order of the key list, not the sorted order used for SET. The check
    // above ensures that each name exists in `values`.
    for (const std::string& name : p.primary_key) {
        if (!first) b.append(" AND ");
        first = false;
        b.append_ident(name);
        const Json& v = p.values[name];
        // In SQL a comparison with "= NULL" is never true, so a null key value needs IS NULL to
        // match its row.
        if (v.is_null()) {
            b.append(" IS NULL");
        } else {
            b.append(" = ");
            // Key values bind in Key mode whatever mode the caller chose for the SET values.
            db_bind_json_value(b, v, column_type_text(columns, name), DbBindMode::Key, name);
        }
    }
    return std::optional<DbStatementBuilder>(std::move(b));
}

// Builds a delete whose conditions are all the members of `ids`, joined by AND, including those
// that are not key columns: {"a":1,"b":null} becomes a equal to a bound 1 AND b IS NULL. The
// column listing serves only to demand a value for each primary key column it reports.
Expected<DbStatementBuilder> build_delete(DbDriver driver, const DbDeletePayload& p,
                                          const std::vector<DbColumnInfo>& columns) {
    // Without members there would be no condition to put after WHERE.
    if (!p.ids.is_object() || p.ids.empty()) return unexpected("no id values for WHERE clause");
    std::vector<std::string> missing;
    for (const DbColumnInfo& c : columns) {
        if (c.is_primary_key && !p.ids.contains(c.name)) missing.push_back(c.name);
    }
    if (!missing.empty()) {
        return unexpected(
            fmt::format("missing primary key value for WHERE clause: {}", join(missing)));
    }
    DbStatementBuilder b(driver);
    b.append("DELETE FROM ");
    append_target(b, p.schema, p.table);
    b.append(" WHERE ");
    bool first = true;
    for (const auto& [key, value] : sorted_members(p.ids)) {
        if (!first) b.append(" AND ");
        first = false;
        b.append_ident(key);
        if (value->is_null()) {
            b.append(" IS NULL");
        } else {
            b.append(" = ");
            db_bind_json_value(b, *value, "", DbBindMode::Key, key);
        }
    }
    return b;
}

namespace {

// Joins the four parts with "::", as in "c1::shop::public::users". The edits build their
// invalidation argument here so that they all address a table in the same form.
std::string cache_prefix(const std::string& config_id, const std::string& database,
                         const std::string& schema, const std::string& table) {
    return fmt::format("{}::{}::{}::{}", config_id, database, schema, table);
}

// A failed listing becomes an empty one, so an edit still goes ahead, only without listed column
// types to guide the binding.
std::vector<DbColumnInfo> columns_or_empty(const DbPool& pool, const std::string& config_id,
                                           const std::string& database, const std::string& schema,
                                           const std::string& table) {
    auto listed = db_table_columns(pool, config_id, database, schema, table);
    return listed.has_value() ? std::move(listed).value() : std::vector<DbColumnInfo>();
}

const char* begin_sql(DbDriver driver) {
    return driver == DbDriver::MySql ? "START TRANSACTION" : "BEGIN";
}

// Runs one update on a connection inside an open transaction and checks that it matched exactly
// one row. The error is the text after the step's prefix.
Status run_exact_update(DbConnection& conn, const DbStatementBuilder& b) {
    VASHEL_ASSIGN_OR_RETURN(DbOutcome out, run_statement(conn, b));
    if (out.matched == 1) return {};
    if (out.matched == 0) return unexpected("no row matches the key values");
    // At this point the rows are already changed inside the open transaction. The message holds
    // because both callers roll back on any error from here.
    return unexpected(
        fmt::format("the key values match {} rows; nothing was changed", out.matched));
}

// The settings are read on each call, so the current maximum pool size is passed every time.
Expected<DbPool> pool_for(const std::string& config_id, const std::string& database) {
    const DbClientSettings settings = read_db_settings();
    return db_get_or_create_pool(config_id, database, settings.max_pool_size_per_connection);
}

}  // namespace

}  // namespace db

using namespace db;

Expected<std::string> db_insert_row(const std::string& config_id, const DbInsertPayload& p) {
    // The capture copies the id and the payload, so the task does not depend on the caller's
    // references.
    return run_blocking(kPanic, [=]() -> Expected<std::string> {
        VASHEL_ASSIGN_OR_RETURN(DbPool pool, pool_for(config_id, p.database));
        const auto columns = columns_or_empty(pool, config_id, p.database, p.schema, p.table);
        VASHEL_ASSIGN_OR_RETURN(DbStatementBuilder b,
                                build_insert(pool.driver, p, columns, DbBindMode::Full));
        auto out = run_statement(pool, b);
        if (!out.has_value()) return unexpected(fmt::format("insert failed: {}", out.error()));
        db_metadata_cache_invalidate(cache_prefix(config_id, p.database, p.schema, p.table));
        return std::string("ok");
    });
}

// Runs one update in its own transaction, because the number of matched rows is known only after
// the statement has run and a wrong count must still be undone.
Expected<std::string> db_update_row(const std::string& config_id, const DbUpdatePayload& p) {
    return run_blocking(kPanic, [=]() -> Expected<std::string> {
        VASHEL_ASSIGN_OR_RETURN(DbPool pool, pool_for(config_id, p.database));
        const auto columns = columns_or_empty(pool, config_id, p.database, p.schema, p.table);
        VASHEL_ASSIGN_OR_RETURN(auto built,
                                build_update(pool.driver, p, columns, DbBindMode::Full));
        // Nothing to set counts as success: no transaction is opened and the cache is left alone.
        if (!built) return std::string("ok");
        // A fault recorded while building is reported before a connection is taken, so there is
        // nothing to roll back.
        if (built->fault()) return unexpected(fmt::format("update failed: {}", *built->fault()));
        // BEGIN, the update and COMMIT must run on the same connection, so one is held here
        // instead of going through the pool for each statement.
        auto conn = pool.core->acquire();
        if (!conn.has_value()) return unexpected(fmt::format("update failed: {}", conn.error()));
        DbConnection& c = **conn;
        if (auto st = c.command(begin_sql(pool.driver)); !st.has_value()) {
            return unexpected(fmt::format("update failed: {}", st.error()));
        }
        // The result of the rollback is dropped so that the caller sees the error that caused it.
        if (auto st = run_exact_update(c, *built); !st.has_value()) {
            (void)c.command("ROLLBACK");
            return unexpected(fmt::format("update failed: {}", st.error()));
        }
        if (auto st = c.command("COMMIT"); !st.has_value()) {
            return unexpected(fmt::format("update failed: {}", st.error()));
        }
        db_metadata_cache_invalidate(cache_prefix(config_id, p.database, p.schema, p.table));
        return std::string("ok");
    });
}

Expected<std::string> db_delete_rows(const std::string& config_id, const DbDeletePayload& p) {
    return run_blocking(kPanic, [=]() -> Expected<std::string> {
        VASHEL_ASSIGN_OR_RETURN(DbPool pool, pool_for(config_id, p.database));
        // The listing only serves the primary-key check; without one there is no check.
        const auto columns = columns_or_empty(pool, config_id, p.database, p.schema, p.table);
        VASHEL_ASSIGN_OR_RETURN(DbStatementBuilder b, build_delete(pool.driver, p, columns));
        // The number of deleted rows is not checked: a delete that matches no row still returns
        // "ok".
        auto out = run_statement(pool, b);
        if (!out.has_value()) return unexpected(fmt::format("delete failed: {}", out.error()));
        db_metadata_cache_invalidate(cache_prefix(config_id, p.database, p.schema, p.table));
        return std::string("ok");
    });
}

// Applies updates, then inserts, then deletes in one transaction, stopping at the first failure
// and rolling back. All statements run on one connection from the pool of `database`; the database
// named in an entry serves only its column listing and cache invalidation. An empty batch still
// begins and commits.
Expected<std::string> db_batch_save(const std::string& config_id, const std::string& database,
                                    const std::vector<DbUpdatePayload>& updates,
                                    const std::vector<DbInsertPayload>& inserts,
                                    const std::vector<DbDeletePayload>& deletes) {
    return run_blocking(kPanic, [=]() -> Expected<std::string> {
        VASHEL_ASSIGN_OR_RETURN(DbPool pool, pool_for(config_id, database));
        // Every listing before the transaction holds a connection: a pool of one never waits on
        // itself, and every entry keeps its typed binding.
        auto list = [&](const std::string& db_name, const std::string& schema,
                        const std::string& table) {
            return columns_or_empty(pool, config_id, db_name, schema, table);
        };
        // These run parallel to the payload lists: index k here belongs to payload k, so the loops
        // must fill them in order and without gaps.
        std::vector<std::vector<DbColumnInfo>> update_cols, insert_cols, delete_cols;
        for (const auto& u : updates)
            update_cols.push_back(list(u.database, u.schema, u.table));
        for (const auto& i : inserts)
            insert_cols.push_back(list(i.database, i.schema, i.table));
        for (const auto& d : deletes)
            delete_cols.push_back(list(d.database, d.schema, d.table));

        auto conn = pool.core->acquire();
        if (!conn.has_value()) {
            return unexpected(fmt::format("transaction start failed: {}", conn.error()));
        }
        DbConnection& c = **conn;
        if (auto st = c.command(begin_sql(pool.driver)); !st.has_value()) {
            return unexpected(fmt::format("transaction start failed: {}", st.error()));
        }
        // Every error after the transaction has begun leaves through here, so the connection is
        // not given up without an attempt to end the transaction. The text passed in is returned
        // whatever the rollback does.
        auto fail = [&](std::string text) -> Expected<std::string> {
            (void)c.command("ROLLBACK");
            return unexpected(std::move(text));
        };
        for (size_t k = 0; k < updates.size(); ++k) {
            // SET values bind in Key mode here, and so do the batch's inserts, whereas the
            // single-row operations use Full.
            auto built = build_update(pool.driver, updates[k], update_cols[k], DbBindMode::Key);
            if (!built.has_value()) return fail(std::move(built).error());
            // An update with nothing to set is skipped and the batch goes on.
            if (!built.value()) continue;
            if (auto st = run_exact_update(c, *built.value()); !st.has_value()) {
                return fail(fmt::format("batch update failed: {}", st.error()));
            }
        }
        for (size_t k = 0; k < inserts.size(); ++k) {
            auto built = build_insert(pool.driver, inserts[k], insert_cols[k], DbBindMode::Key);
            if (!built.has_value()) return fail(std::move(built).error());
            if (auto out = run_statement(c, built.value()); !out.has_value()) {
                return fail(fmt::format("batch insert failed: {}", out.error()));
            }
        }
        for (size_t k = 0; k < deletes.size(); ++k) {
            auto built = build_delete(pool.driver, deletes[k], delete_cols[k]);
            if (!built.has_value()) return fail(std::move(built).error());
            // As with a single delete, only an execution error stops the batch, not the number of
            // rows removed.
            if (auto out = run_statement(c, built.value()); !out.has_value()) {
                return fail(fmt::format("batch delete failed: {}", out.error()));
            }
        }
        if (auto st = c.command("COMMIT"); !st.has_value()) {
            return fail(fmt::format("transaction commit failed: {}", st.error()));
        }
        // Invalidation waits for the commit, so a batch that was rolled back leaves the cached
        // metadata as it was.
        for (const auto& u : updates) {
            db_metadata_cache_invalidate(cache_prefix(config_id, u.database, u.schema, u.table));
        }
        for (const auto& i : inserts) {
            db_metadata_cache_invalidate(cache_prefix(config_id, i.database, i.schema, i.table));
        }
        for (const auto& d : deletes) {
            db_metadata_cache_invalidate(cache_prefix(config_id, d.database, d.schema, d.table));
        }
        return std::string("ok");
    });
}

// ---- payload readers ----

namespace {

// Reads the fields of one record, from an object by name or from an array by position. In the
// array form the name is ignored and each call advances `index`, so callers must ask in the
// payload's fixed order: ["shop","public","users",{...}] reads as database, schema, table, row. It
// holds a reference, so the JSON must outlive the reader.
struct FieldReader {
    const Json& value;
    size_t index = 0;

    Expected<const Json*> next(const char* name) {
        if (value.is_array()) {
            // The error gives the array's own length: asking two elements for a third reports
            // "invalid length 2". Surplus elements are never looked at.
            if (index >= value.size()) {
                return unexpected(
                    fmt::format("invalid length {}, expected a record", value.size()));
            }
            return &value[index++];
        }
        auto it = value.find(name);
        if (it == value.end()) return unexpected(fmt::format("missing field `{}`", name));
        return &*it;
    }
    Expected<std::string> text(const char* name) {
        VASHEL_ASSIGN_OR_RETURN(const Json* v, next(name));
        return json_read_string(*v);
    }
    // Copies the value without checking its shape; the builders later test whether it is an
    // object.
    Expected<Json> any(const char* name) {
        VASHEL_ASSIGN_OR_RETURN(const Json* v, next(name));
        return Json(*v);
    }
    Expected<std::vector<std::string>> texts(const char* name) {
        VASHEL_ASSIGN_OR_RETURN(const Json* v, next(name));
        return json_read_string_list(*v);
    }
};

// Has to pass before a FieldReader is used, since the reader looks up fields by name in whatever
// is not an array.
Status check_record(const Json& value) {
    if (value.is_object() || value.is_array()) return {};
    return unexpected(json_type_message(value, "a record"));
}

// Converts each element with `reader` and stops at the first one that fails, so a partly read list
// is never returned. An empty array gives an empty list, while null is refused like any other
// value that is not an array.
template <typename T, typename Reader>
Expected<std::vector<T>> read_list(const Json& value, Reader reader) {
    if (!value.is_array()) return unexpected(json_type_message(value, "a sequence"));
    std::vector<T> out;
    for (const Json& e : value) {
        VASHEL_ASSIGN_OR_RETURN(T item, reader(e));
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

Expected<DbInsertPayload> read_db_insert_payload(const Json& value) {
    VASHEL_TRY(check_record(value));
    FieldReader r{value};
    DbInsertPayload p;
    // The order of these reads is the layout of the array form, so moving one would change what a
    // positional record means.
    VASHEL_ASSIGN_OR_RETURN(p.database, r.text("database"));
    VASHEL_ASSIGN_OR_RETURN(p.schema, r.text("schema"));
    VASHEL_ASSIGN_OR_RETURN(p.table, r.text("table"));
    VASHEL_ASSIGN_OR_RETURN(p.row, r.any("row"));
    return p;
}

Expected<DbUpdatePayload> read_db_update_payload(const Json& value) {
    VASHEL_TRY(check_record(value));
    FieldReader r{value};
    DbUpdatePayload p;
    VASHEL_ASSIGN_OR_RETURN(p.database, r.text("database"));
    VASHEL_ASSIGN_OR_RETURN(p.schema, r.text("schema"));
    VASHEL_ASSIGN_OR_RETURN(p.table, r.text("table"));
    // In the array form the key names come fourth and the values fifth.
    VASHEL_ASSIGN_OR_RETURN(p.primary_key, r.texts("primaryKey"));
    VASHEL_ASSIGN_OR_RETURN(p.values, r.any("values"));
    return p;
}

Expected<DbDeletePayload> read_db_delete_payload(const Json& value) {
    VASHEL_TRY(check_record(value));
    FieldReader r{value};
    DbDeletePayload p;
    VASHEL_ASSIGN_OR_RETURN(p.database, r.text("database"));
    VASHEL_ASSIGN_OR_RETURN(p.schema, r.text("schema"));
    VASHEL_ASSIGN_OR_RETURN(p.table, r.text("table"));
    // Any JSON is accepted here; build_delete refuses it if it is not an object or has no members.
    VASHEL_ASSIGN_OR_RETURN(p.ids, r.any("ids"));
    return p;
}

Expected<std::vector<DbInsertPayload>> read_db_insert_payloads(const Json& value) {
    return read_list<DbInsertPayload>(value, read_db_insert_payload);
}
Expected<std::vector<DbUpdatePayload>> read_db_update_payloads(const Json& value) {
    return read_list<DbUpdatePayload>(value, read_db_update_payload);
}
Expected<std::vector<DbDeletePayload>> read_db_delete_payloads(const Json& value) {
    return read_list<DbDeletePayload>(value, read_db_delete_payload);
}

}  // namespace vashel
