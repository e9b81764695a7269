/*
 * Runs free-form SQL and paged table reads, and returns the result as JSON text that is written
 * while rows are read. Each request uses one QueryRun, whose writer takes the column head, the
 * rows and then a tail with the time and the statement. When rows arrive, the head comes from a
 * callback; otherwise the operation writes it before finishing. Smart quotes in the caller's SQL
 * text are normalised before it is checked or run.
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

namespace {

// The steady clock is unaffected by changes to the system time. Fractions are cut off, so 1.9 ms
// counts as 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// DbQueryResult written as text: `{"columns":[…],"rows":[` by write_head, the rows by the driver
// (or one row of our own), then the tail: no total, the time and the statement.
void write_head(JsonWriter& w, const std::vector<DbQueryColumn>& columns) {
    // Leaves the outer object and the rows array open; write_tail closes both, so the two calls
    // must be paired.
    w.begin_object().key("columns").begin_array();
    for (const DbQueryColumn& c : columns) {
        w.begin_object().key("name").string(c.name).key("dataType").string(c.data_type);
        w.end_object();
    }
    w.end_array().key("rows").begin_array();
}

void write_tail(JsonWriter& w, uint64_t elapsed_ms, const std::string& sql) {
    w.end_array().key("totalCount").null();
    w.key("executionTimeMs").unsigned_integer(elapsed_ms).key("executedSql").string(sql);
    w.end_object();
}

// Runs `sql`, writing its rows into the reply text as they are read.
struct QueryRun {
    // Members are initialised in this order and each builds on the one before. The callback
    // captures `this`, so a QueryRun must stay where it was created.
    JsonText text;
    JsonWriter writer{text};
    RowText rows{writer, [this](const std::vector<DbQueryColumn>& c) { write_head(writer, c); }};
    // The clock starts when the object is created, so callers create it just before the run to
    // keep pool lookup and checks out of the reported time.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    uint64_t ms = 0;

    Expected<DbOutcome> run(const DbPool& pool, const std::string& sql) {
        auto out = pool_run(pool, sql, {}, StatementCheck::Single, &rows);
        ms = elapsed_ms(start);
        return out;
    }
    // Moves the text out, so it is callable only on an expiring object and ends its use. The head
    // must have been written by then.
    JsonText finish(const std::string& sql) && {
        write_tail(writer, ms, sql);
        return std::move(text);
    }
};

}  // namespace

}  // namespace db

using namespace db;

Expected<JsonText> db_execute_query(const std::string& config_id, const std::string& database,
                                    const std::string& sql, std::optional<bool> allow_ddl) {
    return run_blocking(kPanic, [=]() -> Expected<JsonText> {
        const DbClientSettings settings = read_db_settings();
        VASHEL_ASSIGN_OR_RETURN(
            DbPool pool,
            db_get_or_create_pool(config_id, database, settings.max_pool_size_per_connection));
        // The destructive check and the run both use this text, so what is checked is what is
        // executed. An absent `allow_ddl` counts as false.
        const std::string text(trim_white_space(normalize_smart_quotes(sql)));
        if (!allow_ddl.value_or(false) && is_destructive_sql(text)) {
            return unexpected(
                "Destructive operation detected. Set allowDdl=true to confirm execution.");
        }
        QueryRun run;
        auto out = run.run(pool, text);
        if (!out.has_value()) {
            // Nothing reported the statement's columns: its first word decides the wording.
            const char* prefix =
                is_row_query(pool.driver, text) ? "query failed: " : "execute failed: ";
            return unexpected(prefix + out.error());
        }
        // A statement without columns gets one row of its own: three affected rows give an empty
        // column list and the row {"affected_rows":3}.
        if (!out->has_columns) {
            write_head(run.writer, {});
            run.writer.begin_object().key("affected_rows").unsigned_integer(out->affected);
            run.writer.end_object();
        } else if (run.rows.rows == 0) {
            // With columns but no rows the head is still due, and the outcome supplies the column
            // names.
            write_head(run.writer, out->columns);
        }
        return std::move(run).finish(text);
    });
}

// Reads one page of a table. The filter and the order go into the statement as text, not as bound
// values, so each has to pass its check before the statement is built.
Expected<JsonText> db_query_table(const DbTableQuery& q) {
    return run_blocking(kPanic, [q]() -> Expected<JsonText> {
        const DbClientSettings settings = read_db_settings();
        VASHEL_ASSIGN_OR_RETURN(
            DbPool pool,
            db_get_or_create_pool(q.config_id, q.database, settings.max_pool_size_per_connection));
        const PageBounds bounds = page_bounds(q.limit, q.offset, settings.default_page_size);
        std::optional<std::string> filter, order_by;
        if (q.filter) filter = normalize_smart_quotes(*q.filter);
        if (q.order_by) order_by = normalize_smart_quotes(*q.order_by);
        // Text that is blank after trimming counts as absent, so it skips its check and adds no
        // clause.
        const bool has_order = order_by && !trim_white_space(*order_by).empty();
        const bool has_filter = filter && !trim_white_space(*filter).empty();
        if (has_order) {
            VASHEL_ASSIGN_OR_RETURN(std::string name, order_by_column(*order_by));
            VASHEL_ASSIGN_OR_RETURN(
                auto columns, db_table_columns(pool, q.config_id, q.database, q.schema, q.table));
            // The loop goes on after a match because it also collects the names for the error
            // message.
            bool found = false;
            std::string names;
            for (const DbColumnInfo& c : columns) {
                found = found || order_column_matches(c.name, name);
                if (!names.empty()) names += ", ";
                names += c.name;
            }
            if (!found) {
                // SQLite statements carry no schema, so its message leaves it out as well.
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
        if (pool.driver != DbDriver::Sqlite) {
            sql.append_ident(q.schema);
            sql.append(".");
        }
        sql.append_ident(q.table);
        if (has_filter) sql.append(" WHERE " + *filter);
        if (has_order) sql.append(" ORDER BY " + *order_by);
        // The bounds are written as numbers: limit 50 and offset 100 give " LIMIT 50 OFFSET 100".
        sql.append(fmt::format(" LIMIT {} OFFSET {}", bounds.limit, bounds.offset));
        if (sql.fault()) return unexpected(fmt::format("query failed: {}", *sql.fault()));
        QueryRun run;
        auto out = run.run(pool, sql.sql());
        if (!out.has_value()) return unexpected(fmt::format("query failed: {}", out.error()));
        if (run.rows.rows == 0) {
            // No rows: the table's own columns, as far as the listing knows them.
            std::vector<DbQueryColumn> columns;
            auto listed = db_table_columns(pool, q.config_id, q.database, q.schema, q.table);
            // A failed listing is not an error here, since the query itself succeeded; the reply
            // then has an empty column list.
            if (listed.has_value()) {
                for (const DbColumnInfo& c : listed.value())
                    columns.push_back({c.name, c.data_type});
            }
            write_head(run.writer, columns);
        }
        return std::move(run).finish(sql.sql());
    });
}

}  // namespace vashel
