// SQLite connections: sqlite3 handles, one statement per run, cells by storage class and the
// column's declared type.
#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/base64.h"
#include "db/internal/db_connection.h"
#include "db/internal/db_options.h"
#include "db/internal/db_rows.h"

namespace vashel::db {

// Owns the sqlite3 handle until release() gives it up. After that db() returns null, which
// sqlite_close and sqlite_in_transaction check for.
class SqliteConnection {
  public:
    explicit SqliteConnection(sqlite3* db) : m_db(db) {}
    ~SqliteConnection() {
        // A destructor cannot report a failure, so this uses the variant that puts off the real
        // close while statements are still open instead of refusing.
        if (m_db != nullptr) sqlite3_close_v2(m_db);
    }
    sqlite3* db() { return m_db; }
    sqlite3* release() { return std::exchange(m_db, nullptr); }

  private:
    sqlite3* m_db;
};

// Deletion needs the complete class, so that the destructor runs and closes the handle.
void sqlite_destroy(SqliteConnection* c) {
    delete c;
}

namespace {

// Finalizes the statement on every way out of sqlite_run, so that an early error return leaves
// none open to block a later sqlite3_close.
struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// The path goes into a file: URI, where a question mark, a hash sign or a percent sign would
// change the meaning. Slashes stay as they are: /tmp/a b?.db becomes /tmp/a%20b%3F.db.
std::string percent_encode_path(std::string_view path) {
    std::string out;
    // Read as unsigned so that bytes above 127, as in UTF-8 names, format as two hex digits and
    // not as a negative number.
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.append(fmt::format("%{:02X}", c));
        }
    }
    return out;
}

// Only blanks and comments may follow the first statement.
bool only_blanks_or_comments(std::string_view tail) {
    size_t i = 0;
    while (i < tail.size()) {
        const char c = tail[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '-' && i + 1 < tail.size() && tail[i + 1] == '-') {
            const size_t nl = tail.find('\n', i);
            // A comment that is never closed runs to the end of the text, so nothing can follow
            // it. The block comment below is treated alike.
            if (nl == std::string_view::npos) return true;
            i = nl + 1;
        } else if (c == '/' && i + 1 < tail.size() && tail[i + 1] == '*') {
            const size_t end = tail.find("*/", i + 2);
            if (end == std::string_view::npos) return true;
            i = end + 2;
        } else {
            // A further semicolon lands here as well: after SELECT 1; the tail "-- done" is
            // accepted, but SELECT 1;; is refused.
            return false;
        }
    }
    return true;
}

std::string two(int v) {
    return fmt::format("{:02}", v);
}

// SQLite has no date or time storage class, so these kinds are bound as text. Zero padding, as in
// 2024-01-05 07:08:09, makes text order agree with time order. Text, Uuid and Json already carry
// their final form.
std::string param_text(const DbParam& p) {
    switch (p.kind) {
        case DbParamKind::Date: return fmt::format("{:04}-{}-{}", p.year, two(p.month), two(p.day));
        case DbParamKind::Time:
            return fmt::format("{}:{}:{}", two(p.hour), two(p.minute), two(p.second));
        case DbParamKind::Timestamp:
            return fmt::format("{:04}-{}-{} {}:{}:{}", p.year, two(p.month), two(p.day),
                               two(p.hour), two(p.minute), two(p.second));
        default: return p.text;
    }
}

// Binds in list order and stops at the first failure. A parameter too many is an error from
// SQLite, while a placeholder left without a parameter reads as NULL.
Status bind_params(sqlite3* db, sqlite3_stmt* stmt, const std::vector<DbParam>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        const DbParam& p = params[i];
        // SQLite counts parameters from 1.
        const int index = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        switch (p.kind) {
            case DbParamKind::Bool: rc = sqlite3_bind_int64(stmt, index, p.boolean ? 1 : 0); break;
            case DbParamKind::Int: rc = sqlite3_bind_int64(stmt, index, p.integer); break;
            case DbParamKind::Float: rc = sqlite3_bind_double(stmt, index, p.real); break;
            default: {
                const std::string text = param_text(p);
                // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because the
                // local string is gone before the statement is stepped.
                rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            }
        }
        if (rc != SQLITE_OK) return unexpected(std::string(sqlite3_errmsg(db)));
    }
    return {};
}

// Reads the latest error kept on the handle, so call it before anything else uses that handle.
std::string error_of(sqlite3* db) {
    return fmt::format("(code: {}) {}", sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// How a column's cells are read, decided once from its declared type.
enum class Reading { Bool, Integer, Real, Text, Blob, DateTime, Date, Time, Any };

// Takes the names that sqlite_type_name returns. NUMERIC and NULL have no entry and become Any,
// where the storage class alone decides.
Reading reading_of(std::string_view cls) {
    if (cls == "BOOLEAN") return Reading::Bool;
    if (cls == "INTEGER") return Reading::Integer;
    if (cls == "REAL") return Reading::Real;
    if (cls == "TEXT") return Reading::Text;
    if (cls == "BLOB") return Reading::Blob;
    if (cls == "DATETIME") return Reading::DateTime;
    if (cls == "DATE") return Reading::Date;
    if (cls == "TIME") return Reading::Time;
    return Reading::Any;
}

// One cell by its storage class and its column's reading, into a reply writer or a CellValue.
template <typename Out>
void sqlite_cell(Out& out, sqlite3_stmt* stmt, int i, Reading reading) {
    // Asked for first, because reading a cell as text may convert it, after which SQLite no longer
    // defines its type.
    const int storage = sqlite3_column_type(stmt, i);
    auto text = [&] {
        // The text must be fetched before its byte count, so that the count belongs to the UTF-8
        // form. The view points into SQLite's memory and ends with the next step.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return std::string_view(p == nullptr ? "" : p,
                                static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    };
    // For cells that are text already: if no date form is recognised, the stored text is shown
    // unchanged, so nothing is lost.
    auto text_or = [&](const std::optional<std::string>& formatted, std::string_view t) {
        if (formatted) {
            out.string(*formatted);
        } else {
            out.string(t);
        }
    };
    // For numeric cells, which have no text to fall back on: a number that cannot be formatted as
    // a date becomes null.
    auto formatted_or_null = [&](const std::optional<std::string>& formatted) {
        if (formatted) {
            out.string(*formatted);
        } else {
            out.null();
        }
    };
    if (storage == SQLITE_NULL) {
        out.null();
        return;
    }
    // SQLite lets a cell hold another storage class than its column declares. The simple readings
    // give null on such a mismatch, so the word abc in an INTEGER column comes out as null and the
    // column keeps one output type.
    switch (reading) {
        case Reading::Bool:
            if (storage == SQLITE_INTEGER) {
                out.boolean(sqlite3_column_int64(stmt, i) != 0);
            } else {
                out.null();
            }
            return;
        case Reading::Integer:
            if (storage == SQLITE_INTEGER) {
                out.integer(sqlite3_column_int64(stmt, i));
            } else {
                out.null();
            }
            return;
        case Reading::Real:
            if (storage == SQLITE_FLOAT) {
                out.real(sqlite3_column_double(stmt, i));
            } else {
                out.null();
            }
            return;
        case Reading::Text:
            if (storage == SQLITE_TEXT) {
                out.string(text());
            } else {
                out.null();
            }
            return;
        case Reading::Blob:
            if (storage == SQLITE_BLOB) {
                // For a blob of length zero SQLite returns a null pointer, which is why the
                // pointer is tested before the view is built.
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
                out.string(base64_encode(std::string_view(p == nullptr ? "" : p, n)));
            } else if (storage == SQLITE_TEXT) {
                out.string(base64_encode(text()));
            } else {
                out.null();
            }
            return;
        // SQLite's own conventions for a moment: an integer counts Unix seconds, a real is a
        // Julian day and text is a written date.
        case Reading::DateTime:
            if (storage == SQLITE_INTEGER) {
                formatted_or_null(format_unix_seconds(sqlite3_column_int64(stmt, i)));
            } else if (storage == SQLITE_FLOAT) {
                formatted_or_null(format_julian_day(sqlite3_column_double(stmt, i)));
            } else if (storage == SQLITE_TEXT) {
                const std::string_view t = text();
                // Text already in the plain layout skips the conversion and is passed on as it is.
                if (is_plain_datetime(t)) {
                    out.string(t);
                } else {
                    text_or(iso_datetime_text(t), t);
                }
            } else {
                out.null();
            }
            return;
        // Unlike DateTime, a number in a DATE or TIME column is not interpreted and gives null.
        case Reading::Date:
        case Reading::Time:
            if (storage == SQLITE_TEXT) {
                const std::string_view t = text();
                text_or(reading == Reading::Date ? iso_date_text(t) : iso_time_text(t), t);
            } else {
                out.null();
            }
            return;
        case Reading::Any: break;
    }
    if (storage == SQLITE_TEXT) {
        out.string(text());
    } else if (storage == SQLITE_INTEGER) {
        out.integer(sqlite3_column_int64(stmt, i));
    } else if (storage == SQLITE_FLOAT) {
        out.real(sqlite3_column_double(stmt, i));
    } else {
        // What is left here is a blob in a column without a usable declared type; it is reported
        // as null, not as base64.
        out.null();
    }
}

}  // namespace

std::string sqlite_type_name(const char* declared) {
    // An expression such as count(*) has no declared type. The name NULL makes reading_of choose
    // Any.
    if (declared == nullptr) return "NULL";
    std::string t = declared;
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Exact names come before the substring tests, which have no rule for booleans and dates and
    // would leave them as NUMERIC.
    if (t == "int4" || t == "int8") return "INTEGER";
    if (t == "boolean" || t == "bool") return "BOOLEAN";
    if (t == "date") return "DATE";
    if (t == "time") return "TIME";
    if (t == "datetime" || t == "timestamp") return "DATETIME";
    auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
    // The substring tests keep the order of SQLite's affinity rules, so the first hit counts:
    // VARCHAR(20) gives TEXT, and FLOATING POINT gives INTEGER because of the int in POINT.
    // DECIMAL(10,2) matches none and ends as NUMERIC.
    if (has("int")) return "INTEGER";
    if (has("char") || has("clob") || has("text")) return "TEXT";
    if (has("blob")) return "BLOB";
    if (has("real") || has("floa") || has("doub")) return "REAL";
    return t.empty() ? "NULL" : "NUMERIC";
}

Expected<SqliteConnectOptions> sqlite_connect_options(std::string_view location) {
    SqliteConnectOptions out;
    std::string_view path = location;
    std::string_view query;
    bool url = false;
    if (path.rfind("sqlite://", 0) == 0) {
        path.remove_prefix(9);
        url = true;
    } else if (path.rfind("sqlite:", 0) == 0) {
        path.remove_prefix(7);
        url = true;
    }
    // Only URLs carry options. In a plain path a question mark belongs to the file name and is
    // percent-encoded later.
    if (url) {
        const size_t q = path.find('?');
        if (q != std::string_view::npos) {
            query = path.substr(q + 1);
            path = path.substr(0, q);
        }
    }
    if (path.empty() || path == ":memory:") out.memory = true;
    bool read_only = false;
    std::string cache;
    bool immutable = false;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        // Without another ampersand, substr takes the whole rest. For mode=ro&cache=shared the
        // first round handles mode=ro and leaves cache=shared for the second.
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // When a key is repeated the last value holds, except that memory, once set, stays set.
        if (key == "mode") {
            if (value == "ro") {
                read_only = true;
            } else if (value == "rw" || value == "rwc") {
                read_only = false;
            } else if (value == "memory") {
                out.memory = true;
            } else {
                return unexpected(fmt::format("unknown value `{}` for `mode`", value));
            }
        } else if (key == "cache") {
            if (value != "shared" && value != "private") {
                return unexpected(fmt::format("unknown value `{}` for `cache`", value));
            }
            cache = value;
        } else if (key == "immutable") {
            if (value != "0" && value != "1") {
                return unexpected(fmt::format("unknown value `{}` for `immutable`", value));
            }
            immutable = value == "1";
        } else {
            // Unknown keys are refused rather than skipped, so a misspelt option cannot go
            // unnoticed.
            return unexpected(
                fmt::format("unknown query parameter `{}` while parsing connection URL", key));
        }
    }
    if (out.memory) {
        // A database of this options value alone, shared by the connections of one pool.
        static std::atomic<uint64_t> counter{0};
        // Process id and counter give each call its own database name. With the shared cache,
        // connections opened from the same options see the same data, and SQLite drops it when the
        // last of them closes.
        out.uri = fmt::format("file:vashel-memdb-{}-{}?mode=memory&cache=shared", getpid(),
                              counter.fetch_add(1));
        out.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
        return out;
    }
    out.path = std::string(path);
    std::string uri = "file:" + percent_encode_path(path);
    std::vector<std::string> params;
    if (immutable) params.push_back("immutable=1");
    // The list holds one entry at most, so the first is enough; a second parameter would have to
    // be joined with an ampersand.
    if (!params.empty()) uri += "?" + params[0];
    out.uri = uri;
    // SQLITE_OPEN_URI is needed for SQLite to read the file: prefix, the percent escapes and the
    // immutable parameter instead of taking the string as a file name.
    out.flags = SQLITE_OPEN_URI |
                (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Without a cache option neither flag is set and SQLite's process-wide default applies.
    if (cache == "shared") out.flags |= SQLITE_OPEN_SHAREDCACHE;
    if (cache == "private") out.flags |= SQLITE_OPEN_PRIVATECACHE;
    return out;
}

// Works on its own copy of the options. A database in memory has no file to look for and is
// returned unchanged.
Expected<SqliteConnectOptions> sqlite_existing_only(SqliteConnectOptions options) {
    if (options.memory) return options;
    // Clearing the flag as well as checking the path means that a file removed between this check
    // and the open is not silently created anew.
    options.flags &= ~SQLITE_OPEN_CREATE;
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as missing.
    if (!std::filesystem::exists(options.path, ec)) {
        return unexpected(fmt::format("SQLite database file does not exist: {}", options.path));
    }
    return options;
}

Expected<SqliteHandle> sqlite_open(const SqliteConnectOptions& options) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(options.uri.c_str(), &db, options.flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before the result is checked, because SQLite usually returns a handle even when
    // opening fails, and that handle must be closed too.
    SqliteHandle handle(new SqliteConnection(db));
    if (rc != SQLITE_OK) {
        // With no handle, as when memory runs out, there is nothing to ask for a message, so the
        // text comes from the code alone.
        if (db == nullptr) return unexpected(std::string(sqlite3_errstr(rc)));
        return unexpected(error_of(db));
    }
    // Waits up to 5000 milliseconds for another connection's lock before a call fails as busy.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    return handle;
}

// Prepares, checks for a second statement, binds and then steps to the end. With text given, rows
// go straight to that writer and out.rows stays empty; with null they are collected in out.rows.
// On an error midway, rows already written to text remain there.
Expected<DbOutcome> sqlite_run(SqliteConnection& c, const std::string& sql,
                               const std::vector<DbParam>& params, StatementCheck check,
                               RowText* text) {
    sqlite3* db = c.db();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) !=
        SQLITE_OK) {
        return unexpected(error_of(db));
    }
    // Takes ownership before the tail check, so that a refused statement is finalized as well.
    Stmt stmt(raw);
    // The tail points into the buffer of sql just behind the first statement, so the length is the
    // end of that buffer minus the tail. Without the Single check, any further text is simply not
    // run.
    if (check == StatementCheck::Single && tail != nullptr &&
        !only_blanks_or_comments(std::string_view(tail, sql.data() + sql.size() - tail))) {
        return unexpected(std::string("only one statement can be run at a time"));
    }
    DbOutcome out;
    // SQL made only of blanks or comments prepares without error but gives no statement; the
    // result is an empty outcome.
    if (!stmt) return out;
    VASHEL_TRY(bind_params(db, stmt.get(), params));
    const int ncols = sqlite3_column_count(stmt.get());
    // Decided by the statement's columns, not by its rows, so an empty SELECT still reports its
    // columns. INSERT with RETURNING takes this path too, where affected is not set.
    if (ncols > 0) {
        out.has_columns = true;
        std::vector<Reading> readings;
        for (int i = 0; i < ncols; ++i) {
            const char* name = sqlite3_column_name(stmt.get(), i);
            std::string type = sqlite_type_name(sqlite3_column_decltype(stmt.get(), i));
            // Must come before the next line, which moves the type name away.
            readings.push_back(reading_of(type));
            out.columns.push_back({name == nullptr ? "" : name, std::move(type)});
        }
        const std::vector<RowMember> members =
            text != nullptr ? row_members(out.columns) : std::vector<RowMember>();
        // Rows are stepped one at a time: nothing of a row outlives its step.
        for (;;) {
            const int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return unexpected(error_of(db));
            if (text != nullptr) {
                // The head goes out with the first row only, so a result without rows does not
                // write it here.
                if (text->rows++ == 0) text->head(out.columns);
                write_row_object(*text, members, [&](JsonWriter& w, size_t i) {
                    sqlite_cell(w, stmt.get(), static_cast<int>(i), readings[i]);
                });
                continue;
            }
            std::vector<Json> row;
            row.reserve(static_cast<size_t>(ncols));
            for (int i = 0; i < ncols; ++i) {
                CellValue cell;
                sqlite_cell(cell, stmt.get(), i, readings[static_cast<size_t>(i)]);
                // The cell becomes a value of its own before the next step invalidates SQLite's
                // memory.
                row.push_back(std::move(cell.cell));
            }
            out.rows.push_back(std::move(row));
        }
        return out;
    }
    // No row is expected here, but the statement does its work only when stepped, so it runs until
    // SQLITE_DONE.
    for (;;) {
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return unexpected(error_of(db));
    }
    // Belongs to the connection, not to the statement, so it is read before anything else runs
    // there.
    out.affected = static_cast<uint64_t>(sqlite3_changes64(db));
    // SQLite counts a row an UPDATE touches even if its values stay the same, so one number serves
    // for both.
    out.matched = out.affected;
    return out;
}

Status sqlite_check(SqliteConnection& c) {
    // Runs a tiny query through the normal path and drops its row; only success or the error text
    // matters.
    VASHEL_TRY(sqlite_run(c, "SELECT 1", {}, StatementCheck::Trusted, nullptr));
    return {};
}

Status sqlite_close(SqliteConnection& c) {
    // Released first, so that the destructor does not close the handle a second time. A repeated
    // call finds null and succeeds.
    sqlite3* db = c.release();
    if (db == nullptr) return {};
    // sqlite3_close refuses while statements are open and leaves the handle valid. The message has
    // to be read before sqlite3_close_v2, after which the handle may no longer be used.
    if (sqlite3_close(db) != SQLITE_OK) {
        std::string text = error_of(db);
        sqlite3_close_v2(db);
        return unexpected(std::move(text));
    }
    return {};
}

bool sqlite_in_transaction(SqliteConnection& c) {
    // SQLite switches autocommit off from BEGIN until COMMIT or ROLLBACK, so zero means that a
    // transaction is open. A closed connection reports false.
    return c.db() != nullptr && sqlite3_get_autocommit(c.db()) == 0;
}

}  // namespace vashel::db
