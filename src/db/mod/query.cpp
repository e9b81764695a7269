/*
 * Runs free SQL and table pages on a pooled connection and shapes both into one JSON reply. Each
 * entry point hands its work to the blocking pool, reads the settings, gets a pool for the
 * connection and database, prepares the text, runs it and passes the outcome to query_result_json.
 * Free SQL goes through the destructive-statement guard first. A table page is assembled from
 * quoted names, a checked filter, an order column looked up in the table's listing and numeric
 * page bounds. Errors return early as user-facing text.
 */
#include <fmt/format.h>

#include <chrono>

#include "core/runtime.h"
#include "core/unicode.h"
#include "db/db.h"
#include "db/internal/db_ops.h"
#include "db/internal/db_rows.h"
#include "db/internal/db_text.h"

namespace vashel {

namespace db {

// Builds the reply that both entry points share. The rows are expected as finished JSON objects
// and are moved in unchanged, so their keys must already match the names in `columns`.
Json query_result_json(const std::vector<DbQueryColumn>& columns, std::vector<Json> rows,
                       uint64_t elapsed_ms, const std::string& sql) {
    Json cols = Json::array();
    for (const DbQueryColumn& c : columns) {
        Json o = Json::object();
        o["name"] = c.name;
        o["dataType"] = c.data_type;
        cols.push_back(std::move(o));
    }
    Json result = Json::object();
    result["columns"] = std::move(cols);
    Json row_array = Json::array();
    // Swaps the whole vector in as the array's storage, so no row is copied.
    row_array.get_ref<Json::array_t&>() = std::move(rows);
    result["rows"] = std::move(row_array);
    // The total is always null here: neither caller runs a count.
    result["totalCount"] = Json();
    result["executionTimeMs"] = elapsed_ms;
    result["executedSql"] = sql;
    return result;
}

namespace {

// Uses the steady clock, so a change of the system time cannot produce a negative duration. Part
// milliseconds are cut off: 1.9 ms gives 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

}  // namespace db

using namespace db;

Expected<Json> db_execute_query(const std::string& config_id, const std::string& database,
                                const std::string& sql, std::optional<bool> allow_ddl) {
    // Captures copies, so the task does not depend on the caller's references.
    return run_blocking(kPanic, [=]() -> Expected<Json> {
        const DbClientSettings settings = read_db_settings();
        VASHEL_ASSIGN_OR_RETURN(
            DbPool pool,
            db_get_or_create_pool(config_id, database, settings.max_pool_size_per_connection));
        // The guard, the server and the reply's executedSql all see this same normalised text.
        const std::string text(trim_white_space(normalize_smart_quotes(sql)));
        // A missing allow_ddl counts as false, so the guard applies unless the caller explicitly
        // says true.
        if (!allow_ddl.value_or(false) && is_destructive_sql(text)) {
            return unexpected(
                "Destructive operation detected. Set allowDdl=true to confirm execution.");
        }
        // Timing starts after the pool lookup, so building a new pool is not counted.
        const auto start = std::chrono::steady_clock::now();
        auto out = pool_run(pool, text, {}, StatementCheck::Single, RowForm::Objects);
        const uint64_t ms = elapsed_ms(start);
        if (!out.has_value()) {
            // Nothing reported the statement's columns: its first word decides the wording.
            const char* prefix =
                is_row_query(pool.driver, text) ? "query failed: " : "execute failed: ";
            return unexpected(prefix + out.error());
        }
        // A statement without a result set still answers as a table: no columns and a single row
        // holding affected_rows.
        if (!out->has_columns) {
            Json row = Json::object();
            row["affected_rows"] = out->affected;
            return query_result_json({}, {std::move(row)}, ms, text);
        }
        return query_result_json(out->columns, std::move(out->objects), ms, text);
    });
}

Expected<Json> db_query_table(const DbTableQuery& q) {
    return run_blocking(kPanic, [q]() -> Expected<Json> {
        const DbClientSettings settings = read_db_settings();
        VASHEL_ASSIGN_OR_RETURN(
            DbPool pool,
            db_get_or_create_pool(q.config_id, q.database, settings.max_pool_size_per_connection));
        const PageBounds bounds = page_bounds(q.limit, q.offset, settings.default_page_size);
        std::optional<std::string> filter, order_by;
        if (q.filter) filter = normalize_smart_quotes(*q.filter);
        if (q.order_by) order_by = normalize_smart_quotes(*q.order_by);
        // An order or filter of white space alone counts as absent; otherwise a bare WHERE or
        // ORDER BY would be sent.
        const bool has_order = order_by && !trim_white_space(*order_by).empty();
        const bool has_filter = filter && !trim_white_space(*filter).empty();
        if (has_order) {
            // Only the column name is checked against the listing, while the whole order text is
            // sent later. For example, "users.Name DESC" yields "Name", which matches a listed
            // column "name".
            VASHEL_ASSIGN_OR_RETURN(std::string name, order_by_column(*order_by));
            VASHEL_ASSIGN_OR_RETURN(
                auto columns, db_table_columns(pool, q.config_id, q.database, q.schema, q.table));
            bool found = false;
            // Collected for the error text, which lists the valid columns.
            std::string names;
            for (const DbColumnInfo& c : columns) {
                found = found || order_column_matches(c.name, name);
                if (!names.empty()) names += ", ";
                names += c.name;
            }
            if (!found) {
                if (pool.driver == DbDriver::Sqlite) {
                    return unexpected(
                        fmt::format("ORDER BY column '{}' does not exist in {}. Valid columns: {}",
                                    name, q.table, names));
                }
                return unexpected(
                    fmt::format("ORDER BY column '{}' does not exist in {}.{}. Valid columns: {}",
                                name, q.schema, q.table, names));
            }
        }
        if (has_filter) VASHEL_TRY(validate_where_filter(trim_white_space(*filter)));
        DbStatementBuilder sql(pool.driver);
        sql.append("SELECT * FROM ");
        // SQLite tables are named without the schema here, as in the error text above.
        if (pool.driver != DbDriver::Sqlite) {
            sql.append_ident(q.schema);
            sql.append(".");
        }
        sql.append_ident(q.table);
        if (has_filter) sql.append(" WHERE " + *filter);
        if (has_order) sql.append(" ORDER BY " + *order_by);
        sql.append(fmt::format(" LIMIT {} OFFSET {}", bounds.limit, bounds.offset));
        const auto start = std::chrono::steady_clock::now();
        // A NUL fault in a quoted name takes the place of the run, so nothing is sent, and it gets
        // the same "query failed: " prefix as a server error.
        auto out = sql.fault()
                       ? Expected<DbOutcome>(unexpected(*sql.fault()))
                       : pool_run(pool, sql.sql(), {}, StatementCheck::Single, RowForm::Objects);
        const uint64_t ms = elapsed_ms(start);
        if (!out.has_value()) return unexpected(fmt::format("query failed: {}", out.error()));
        // With no rows, the columns come from the table listing, so an empty page still has
        // headers. If the listing fails too, the reply succeeds with no columns.
        if (out->objects.empty()) {
            std::vector<DbQueryColumn> columns;
            auto listed = db_table_columns(pool, q.config_id, q.database, q.schema, q.table);
            if (listed.has_value()) {
                for (const DbColumnInfo& c : listed.value())
                    columns.push_back({c.name, c.data_type});
            }
            return query_result_json(columns, {}, ms, sql.sql());
        }
        return query_result_json(out->columns, std::move(out->objects), ms, sql.sql());
    });
}

}  // namespace vashel
