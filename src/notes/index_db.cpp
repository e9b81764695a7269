/*
 * Opens the SQLite index of the notes, brings its schema up to date and lends its connections to
 * callers. The first request creates the process's pool: one connection is opened, migrated and
 * put there as idle. After that a request takes an idle connection or opens a further one, and the
 * lease's destructor hands it back. Callers run SQL through Statement, whose order is prepare,
 * bind, step, then the column readers while a row is current. The remaining functions turn what a
 * user types into a full-text query and a result row into JSON.
 */
#include "notes/internal/index_db.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/paths.h"
#include "core/error_text.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "notes/internal/search_rank.h"

namespace vashel::notes {

namespace {

// Counts idle, lent and still opening connections together.
constexpr size_t kMaxConnections = 4;
constexpr auto kAcquireTimeout = std::chrono::seconds(30);
constexpr int kBusyTimeoutMs = 5000;

// Copies the text at once, because SQLite reuses its buffer on the next call. The handle is null
// only when SQLite could not allocate one.
std::string errmsg(sqlite3* db) {
    return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

Expected<SqliteDb> open_connection(const std::string& path) {
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out SQLite's own locking, so a connection may serve one thread at a time; the
    // lease gives it a single holder.
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    // Takes ownership before the check, since a failed open usually still yields a handle that
    // carries the error text and must be closed.
    SqliteDb db(raw);
    if (rc != SQLITE_OK) return unexpected(errmsg(db.get()));
    // Waits for another writer (a second window or process) instead of failing at once.
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    VASHEL_TRY(exec_sql(db.get(), "PRAGMA journal_mode=WAL"));
    // The index is derived from the files; WAL with NORMAL syncing cannot corrupt it.
    VASHEL_TRY(exec_sql(db.get(), "PRAGMA synchronous=NORMAL"));
    VASHEL_TRY(register_search_rank(db.get()));
    return db;
}

// Full-text rows share the rowid of their note row. An index written otherwise (by an older
// program) has its full-text rows re-keyed once: rows that do not match are dropped and their
// notes are marked for the next reindex.
Status align_fts_rowids(sqlite3* db) {
    // The marker row makes this a one-time job. When it is absent, the step has run to its end, so
    // no read is pending when the transaction begins.
    auto marked = Statement::prepare(db, "SELECT 1 FROM db_meta WHERE key = 'fts_rowids'");
    if (!marked.has_value()) return unexpected(fmt::format("migration error: {}", marked.error()));
    auto row = marked->step();
    if (!row.has_value()) return unexpected(fmt::format("migration error: {}", row.error()));
    if (*row) return {};
    // The order matters: the delete leaves some notes without a full-text row, and the update then
    // finds them and empties their hash. The marker commits with both, so a failure leaves it
    // unset and the next migration tries again. On a new index both tables are empty and just the
    // marker is written.
    for (const char* sql :
         {"BEGIN IMMEDIATE",
          "DELETE FROM notes_fts WHERE NOT EXISTS (SELECT 1 FROM notes n WHERE n.path = "
          "notes_fts.path AND n.rowid = notes_fts.rowid)",
          "UPDATE notes SET content_hash = '' WHERE rowid NOT IN (SELECT rowid FROM notes_fts)",
          "INSERT OR REPLACE INTO db_meta (key, value) VALUES ('fts_rowids', '1')", "COMMIT"}) {
        if (auto done = exec_sql(db, sql); !done.has_value()) {
            (void)exec_sql(db, "ROLLBACK");
            return unexpected(fmt::format("migration error: {}", done.error()));
        }
    }
    return {};
}

// Versions lead to three paths: 0 (no row yet) creates the tables and adds the slug, 1 only adds
// the slug, and 2 or more goes straight to the rowid check.
Status migrate(sqlite3* db) {
    // `text` is a format pattern with one {} for SQLite's error; fmt::runtime is needed because
    // the pattern arrives as a parameter.
    auto step = [db](std::string_view sql, std::string_view text) -> Status {
        auto done = exec_sql(db, sql);
        if (!done.has_value()) {
            return unexpected(fmt::format(fmt::runtime(text), done.error()));
        }
        return {};
    };
    VASHEL_TRY(
        step("CREATE TABLE IF NOT EXISTS db_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
             "migration error: {}"));
    int64_t version = 0;
    {
        // The enclosing block ends this statement before the schema changes, so its read does not
        // stay open across them.
        auto read = Statement::prepare(
            db, "SELECT CAST(value AS INTEGER) FROM db_meta WHERE key = 'schema_version'");
        if (!read.has_value()) return unexpected(fmt::format("migration error: {}", read.error()));
        auto row = read->step();
        if (!row.has_value()) return unexpected(fmt::format("migration error: {}", row.error()));
        if (*row) version = read->int64(0);
    }
    if (version > 1) return align_fts_rowids(db);
    if (version < 1) {
        VASHEL_TRY(
            step("CREATE TABLE IF NOT EXISTS notes (path TEXT PRIMARY KEY, title TEXT NOT "
                 "NULL, size INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
                 "updated_at INTEGER NOT NULL, tags TEXT NOT NULL DEFAULT '[]', frontmatter "
                 "TEXT, content_hash TEXT NOT NULL DEFAULT '', excerpt TEXT)",
                 "migration error (notes table): {}"));
        VASHEL_TRY(step("CREATE INDEX IF NOT EXISTS idx_notes_updated ON notes(updated_at DESC)",
                        "migration error (idx): {}"));
        VASHEL_TRY(
            step("CREATE TABLE IF NOT EXISTS tags_count (name TEXT PRIMARY KEY, count "
                 "INTEGER NOT NULL DEFAULT 0)",
                 "migration error (tags table): {}"));
        // The tokenizer must stay in step with the one IndexTokenizer creates, because excerpts
        // match token positions from both. The prefix option keeps indexes for prefixes of 2, 3
        // and 4 characters, which serve the word still being typed.
        VASHEL_TRY(
            step("CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(path UNINDEXED, "
                 "title, body, tokenize='porter unicode61', prefix='2 3 4')",
                 "migration error (fts): {}"));
        VASHEL_TRY(
            step("CREATE TABLE IF NOT EXISTS backlinks (from_path TEXT NOT NULL, to_path "
                 "TEXT NOT NULL, PRIMARY KEY (from_path, to_path))",
                 "migration error (backlinks): {}"));
        VASHEL_TRY(step("CREATE INDEX IF NOT EXISTS idx_backlinks_to ON backlinks(to_path)",
                        "migration error (backlinks idx): {}"));
    }
    (void)exec_sql(db, "ALTER TABLE notes ADD COLUMN slug TEXT NOT NULL DEFAULT ''");
    // The result of adding the column is ignored because it fails when slug already exists, as
    // after a run that stopped before writing its version. If the column is absent for another
    // reason, this index fails and reports it.
    VASHEL_TRY(step("CREATE INDEX IF NOT EXISTS idx_notes_slug ON notes(slug)",
                    "migration error (slug idx): {}"));
    // Written after the schema steps, so an interrupted migration starts over from the old
    // version; the steps before it tolerate being repeated.
    auto write = Statement::prepare(
        db, "INSERT OR REPLACE INTO db_meta (key, value) VALUES ('schema_version', ?1)");
    if (write.has_value()) {
        write->bind(1, int64_t{2});
        auto done = write->run();
        if (done.has_value()) return align_fts_rowids(db);
        return unexpected(fmt::format("migration error (version write): {}", done.error()));
    }
    return unexpected(fmt::format("migration error (version write): {}", write.error()));
}

// The code point at `at` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte alone gives the length. For the bytes C3 A9, C3 is below E0, so the length is
    // 2; its low bits give 3, and (3 << 6) | 0x29 is E9, the code point of é.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1   ? lead
                  : length == 2 ? lead & 0x1F
                  : length == 3 ? lead & 0x0F
                                : lead & 0x07;
    for (size_t i = 1; i < length && at + i < text.size(); ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {cp, length};
}

}  // namespace

// Splits at Unicode white space, so a no-break space separates words too. The results are views
// into `query` and live no longer than its buffer. `start` is npos between words, which keeps runs
// of spaces from giving empty words.
std::vector<std::string_view> search_words(std::string_view query) {
    std::vector<std::string_view> words;
    size_t start = std::string_view::npos;
    for (size_t at = 0; at < query.size();) {
        const auto [cp, length] = code_point_at(query, at);
        if (is_unicode_white_space(cp)) {
            if (start != std::string_view::npos) words.push_back(query.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += length;
    }
    if (start != std::string_view::npos) words.push_back(query.substr(start));
    return words;
}

// Each word becomes a quoted FTS5 string, so operators and punctuation in it are plain text, and a
// quote inside is doubled. The input foo "bar gives "foo" """bar"*, where the space means that
// both must match. A query without words gives an empty string.
std::string search_match_expression(std::string_view query) {
    std::string match;
    for (std::string_view word : search_words(query)) {
        if (!match.empty()) match.push_back(' ');
        match.push_back('"');
        for (char c : word) {
            if (c == '"') match.push_back('"');
            match.push_back(c);
        }
        match.push_back('"');
    }
    // Only the last word is a prefix: the one still being typed.
    if (!match.empty()) match.push_back('*');
    return match;
}

// Must be owned by a shared_ptr, since each lease takes one from shared_from_this() and so keeps
// the pool alive until its connection is back.
class IndexPool : public std::enable_shared_from_this<IndexPool> {
  public:
    IndexPool(std::string path, SqliteDb first) : m_path(std::move(path)) {
        m_idle.push_back(std::move(first));
        m_open = 1;
    }

    Expected<IndexLease> acquire() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // One deadline for the whole wait, so waking up and losing the connection to another
        // thread does not extend it.
        const auto deadline = std::chrono::steady_clock::now() + kAcquireTimeout;
        while (m_idle.empty() && m_open >= kMaxConnections) {
            // The state is checked again after a timeout, because a connection may have come back
            // just at the deadline.
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && m_idle.empty() &&
                m_open >= kMaxConnections) {
                return unexpected("failed to open notes db: timed out waiting for a connection");
            }
        }
        if (!m_idle.empty()) {
            SqliteDb db = std::move(m_idle.back());
            m_idle.pop_back();
            return IndexLease(shared_from_this(), std::move(db));
        }
        // The slot is reserved before unlocking, so threads opening at the same moment cannot pass
        // the limit, while a slow open does not block the others.
        ++m_open;
        lock.unlock();
        auto db = open_connection(m_path);
        if (!db.has_value()) {
            // Frees the reserved slot and wakes a waiter, which may then try to open a connection
            // itself.
            give_back(nullptr);
            return unexpected(fmt::format("failed to open notes db: {}", db.error()));
        }
        return IndexLease(shared_from_this(), std::move(db).value());
    }

    // A connection only when one is idle or may be opened now; never waits.
    std::optional<IndexLease> try_acquire() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            SqliteDb db = std::move(m_idle.back());
            m_idle.pop_back();
            return IndexLease(shared_from_this(), std::move(db));
        }
        if (m_open >= kMaxConnections) return std::nullopt;
        ++m_open;
        lock.unlock();
        auto db = open_connection(m_path);
        if (!db.has_value()) {
            give_back(nullptr);
            return std::nullopt;
        }
        return IndexLease(shared_from_this(), std::move(db).value());
    }

    // A null `db` stands for a slot whose open failed: it lowers the count instead of adding an
    // idle connection. Either way one waiter can go on, so one is notified.
    void give_back(SqliteDb db) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (db) {
                m_idle.push_back(std::move(db));
            } else {
                --m_open;
            }
        }
        m_cv.notify_one();
    }

  private:
    std::string m_path;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SqliteDb> m_idle;
    size_t m_open = 0;
};

IndexLease::IndexLease(std::shared_ptr<IndexPool> pool, SqliteDb db)
    : m_pool(std::move(pool)), m_db(std::move(db)) {}

// Statements on this connection must be finished by now, as another thread may receive it at once.
IndexLease::~IndexLease() {
    if (m_pool && m_db) m_pool->give_back(std::move(m_db));
}

// Compiles only the first statement of `sql` and ignores what follows, so a sequence must be run
// one statement at a time.
Expected<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return unexpected(errmsg(db));
    }
    return Statement(db, raw);
}

// Parameters count from 1, while the column readers count from 0. SQLite copies the text, so the
// view need not outlive the call.
Statement& Statement::bind(int index, std::string_view text) {
    sqlite3_bind_text(m_stmt.get(), index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    sqlite3_bind_int64(m_stmt.get(), index, value);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(m_stmt.get(), index);
    return *this;
}

Expected<bool> Statement::step() {
    const int rc = sqlite3_step(m_stmt.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return unexpected(errmsg(m_db));
}

Status Statement::run() {
    while (true) {
        VASHEL_ASSIGN_OR_RETURN(bool row, step());
        if (!row) return {};
    }
}

// The reset comes first because SQLite refuses to change bindings in the middle of a run. Cleared
// parameters are NULL, so bind every one again.
void Statement::reset() {
    sqlite3_reset(m_stmt.get());
    sqlite3_clear_bindings(m_stmt.get());
}

std::string Statement::text(int column) const {
    // The text is fetched before its size because the fetch may convert the value. Using the size
    // keeps embedded NUL bytes; NULL becomes an empty string.
    const auto* data = sqlite3_column_text(m_stmt.get(), column);
    const int size = sqlite3_column_bytes(m_stmt.get(), column);
    if (data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

std::optional<std::string> Statement::opt_text(int column) const {
    // The type is asked before text() reads the column, since a conversion would make it
    // unreliable.
    if (sqlite3_column_type(m_stmt.get(), column) == SQLITE_NULL) return std::nullopt;
    return text(column);
}

int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(m_stmt.get(), column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(m_stmt.get(), column);
}

Status exec_sql(sqlite3* db, std::string_view sql) {
    VASHEL_ASSIGN_OR_RETURN(auto stmt, Statement::prepare(db, sql));
    return stmt.run();
}

namespace {

// The process's pool, opened and migrated on first use.
Expected<std::shared_ptr<IndexPool>> index_pool() {
    static std::mutex mutex;
    static std::shared_ptr<IndexPool> pool;
    // Held through opening and migrating, so concurrent first callers wait and the migration runs
    // once. `pool` is set only on success, so a failure is tried again on the next call.
    std::lock_guard<std::mutex> lock(mutex);
    if (pool) return pool;
    const std::filesystem::path path = config_dir() / "metadata.db";
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return unexpected(fmt::format("failed to create config dir: {}", error_code_text(ec)));
    }
    const std::string text = path.string();
    // SQLite takes file names as UTF-8.
    if (!is_valid_utf8(text)) return unexpected("invalid db path");
    auto first = open_connection(text);
    if (!first.has_value())
        return unexpected(fmt::format("failed to open notes db: {}", first.error()));
    VASHEL_TRY(migrate(first->get()));
    pool = std::make_shared<IndexPool>(text, std::move(first).value());
    return pool;
}

}  // namespace

Expected<IndexLease> notes_index() {
    VASHEL_ASSIGN_OR_RETURN(auto pool, index_pool());
    return pool->acquire();
}

// A failure to open the index looks the same as no free connection. The first call may still open
// and migrate it.
std::optional<IndexLease> notes_index_if_free() {
    auto pool = index_pool();
    if (!pool.has_value()) return std::nullopt;
    return (*pool)->try_acquire();
}

// All or nothing: ["a", 1] gives an empty list, not just "a".
std::vector<std::string> parse_tag_list(std::string_view json_text) {
    auto parsed = parse_json(json_text);
    if (!parsed.has_value() || !parsed->is_array()) return {};
    std::vector<std::string> tags;
    for (const Json& item : *parsed) {
        if (!item.is_string()) return {};
        tags.push_back(item.get<std::string>());
    }
    return tags;
}

// Reads by position, so the query must select path, slug, title, size, created, updated, tags and
// excerpt in this order.
Json note_meta_from_row(const Statement& row) {
    Json meta = Json::object();
    meta["path"] = row.text(0);
    meta["slug"] = row.text(1);
    meta["title"] = row.text(2);
    meta["size"] = row.int64(3);
    meta["createdAt"] = row.int64(4);
    meta["updatedAt"] = row.int64(5);
    meta["tags"] = parse_tag_list(row.text(6));
    meta["excerpt"] = json_or_null(row.opt_text(7));
    return meta;
}

}  // namespace vashel::notes
