// The rank of notes search: notes_rank(notes_fts) gives exactly what FTS5's bm25(notes_fts)
// gives with its default weights, without a look-up of the row's size per candidate: the token
// counts of all rows are read in one pass and kept with the connection until the index changes
// (another connection's commit or one of its own). Registered on each index connection; used on
// that connection's thread only.
#pragma once

#include <sqlite3.h>

#include "core/expected.h"

namespace vashel::notes {

Status register_search_rank(sqlite3* db);

}  // namespace vashel::notes
