// The notes index: a SQLite file "metadata.db" in the configuration directory, opened once per
// process into a pool of at most four connections and migrated to schema version 2. Callable
// from any thread; a lease holds one connection for one command.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace vashel::notes {

struct SqliteClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;

struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// One prepared statement. Errors are the database's own description.
class Statement {
  public:
    static Expected<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, int64_t value);
    Statement& bind_null(int index);

    // True while a row is available.
    Expected<bool> step();
    // Steps until done.
    Status run();
    // Ready to run again with new bindings.
    void reset();

    std::string text(int column) const;
    std::optional<std::string> opt_text(int column) const;
    int64_t int64(int column) const;
    double real(int column) const;
    // For what the accessors above do not cover (blobs, pointer bindings).
    sqlite3_stmt* raw() const { return m_stmt.get(); }

  private:
    explicit Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    sqlite3* m_db;
    std::unique_ptr<sqlite3_stmt, StmtFinalize> m_stmt;
};

// Runs a statement that needs no binding.
Status exec_sql(sqlite3* db, std::string_view sql);

class IndexPool;

// One pooled connection, handed back when the lease ends.
class IndexLease {
  public:
    IndexLease(std::shared_ptr<IndexPool> pool, SqliteDb db);
    ~IndexLease();
    IndexLease(IndexLease&&) noexcept = default;
    IndexLease& operator=(IndexLease&&) noexcept = default;
    sqlite3* db() const { return m_db.get(); }

  private:
    std::shared_ptr<IndexPool> m_pool;
    SqliteDb m_db;
};

// The index's pool, opened and migrated on first use; the error texts of each opening step.
Expected<IndexLease> notes_index();

// Another connection only when one is free now (idle, or the pool may still open one), for work
// that can as well be done on the caller's own lease; never waits.
std::optional<IndexLease> notes_index_if_free();

// A `notes` row as the page sees it, from the columns path, slug, title, size, created_at,
// updated_at, tags, excerpt.
Json note_meta_from_row(const Statement& row);

// The columns of note_meta_from_row, for SELECTs.
inline constexpr std::string_view kNoteMetaColumns =
    "SELECT path, slug, title, size, created_at, updated_at, tags, excerpt";

// The prefix lengths, in characters, that notes_fts keeps an index of its own for (its
// prefix='2 3 4'); a prefix of another length is expanded over every term of the index.
inline constexpr int kIndexedPrefixLengths[] = {2, 3, 4};

// The white-space-separated words of a search text.
std::vector<std::string_view> search_words(std::string_view query);

// The full-text match of a search text: every white-space-separated word a quoted string ('"'
// doubled inside), so that operators, column names and punctuation are plain words; the last
// word is a prefix.
std::string search_match_expression(std::string_view query);

// A JSON array of strings parsed into a list; anything else gives an empty list.
std::vector<std::string> parse_tag_list(std::string_view json_text);

}  // namespace vashel::notes
