// The ranking of notes search: the best rows of a full-text match with exactly the scores and
// the order that "ORDER BY bm25(notes_fts) LIMIT n" gives (FTS5's default weights), without a
// look-up of the row's size per candidate and without counting a single phrase's rows twice:
// the token counts of all rows are read in one pass and kept with the connection until the
// index changes (another connection's commit or one of its own). Each row answered comes with
// its hits in the excerpt column, read in the same pass, so that its excerpt needs no second
// match. The collecting function is registered on each index connection. A ranking runs its
// connections' shares at once, each connection on one thread; callable from any thread.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "notes/internal/excerpt.h"

namespace vashel::notes {

Status register_search_rank(sqlite3* db);

struct RankedRow {
    int64_t rowid = 0;
    double rank = 0;  // the bm25() score: smaller is better
    int body_tokens = 0;
    std::vector<BodyHit> body_hits;
};

struct RankedMatch {
    std::vector<int> phrase_sizes;  // tokens of each phrase of the match
    std::vector<RankedRow> rows;    // best first
};

// Whether the match of a search text whose last word is `last_word` (the prefix) is found
// through one of the table's prefix indexes, so that ranking it on several connections pays;
// a prefix of another length is expanded over the whole index by every connection.
bool prefix_is_indexed(sqlite3* db, std::string_view last_word);

// Whether two connections, each in a read transaction, read the same state of the index.
bool reads_same_index_state(sqlite3* db, sqlite3* other);

// Ranks on the connections at once (at least one), each taking the candidates of a range of
// rowids of its own. Each connection is in a read transaction (the caller's), all of the same
// state of the index. The errors are the database's own texts.
Expected<RankedMatch> rank_matches(const std::vector<sqlite3*>& dbs, const std::string& match,
                                   size_t limit);

}  // namespace vashel::notes
