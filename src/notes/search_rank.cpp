#include "notes/internal/search_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace vashel::notes {

namespace {

// The token counts of every full-text row, by rowid, as of one state of the index.
struct RowSizes {
    sqlite3* db = nullptr;
    bool loaded = false;
    int64_t data_version = -1;
    int64_t own_changes = -1;
    std::vector<sqlite3_int64> rowids;  // ascending
    std::vector<int> sizes;
};

// The statistics of one query: the phrases' inverse document frequencies and the mean row size.
struct QueryStats {
    std::vector<double> idf;
    double mean_size = 0;
};

int64_t data_version(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return -1;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : -1;
}

// A varint of the size records (SQLite's form; sizes fit in 32 bits).
size_t read_varint(const unsigned char* p, size_t left, int& value) {
    uint32_t v = 0;
    size_t i = 0;
    while (i < left && i < 5) {
        const unsigned char b = p[i++];
        v = (v << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) break;
    }
    value = static_cast<int>(v);
    return i;
}

// Reads the sizes again unless no commit reached the index since they were read.
void refresh(RowSizes& sizes) {
    const int64_t version = data_version(sizes.db);
    const int64_t changes = sqlite3_total_changes64(sizes.db);
    if (sizes.loaded && version >= 0 && version == sizes.data_version &&
        changes == sizes.own_changes) {
        return;
    }
    sizes.loaded = false;
    sizes.rowids.clear();
    sizes.sizes.clear();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(sizes.db, "SELECT id, sz FROM notes_fts_docsize ORDER BY id", -1, &raw,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 1));
        const auto length = static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 1));
        int total = 0;
        for (size_t at = 0; at < length;) {
            int column = 0;
            at += read_varint(blob + at, length - at, column);
            total += column;
        }
        sizes.rowids.push_back(sqlite3_column_int64(stmt.get(), 0));
        sizes.sizes.push_back(total);
    }
    if (rc != SQLITE_DONE) return;
    sizes.loaded = true;
    sizes.data_version = version;
    sizes.own_changes = changes;
}

int count_rows(const Fts5ExtensionApi*, Fts5Context*, void* count) {
    ++*static_cast<sqlite3_int64*>(count);
    return SQLITE_OK;
}

QueryStats* query_stats(const Fts5ExtensionApi* api, Fts5Context* fts, RowSizes& sizes) {
    if (auto* stats = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0))) return stats;
    auto stats = std::make_unique<QueryStats>();
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    if (api->xRowCount(fts, &rows) != SQLITE_OK ||
        api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK) {
        return nullptr;
    }
    stats->mean_size = static_cast<double>(tokens) / static_cast<double>(rows);
    const int phrases = api->xPhraseCount(fts);
    for (int i = 0; i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        if (api->xQueryPhrase(fts, i, &hits, count_rows) != SQLITE_OK) return nullptr;
        double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                              (static_cast<double>(hits) + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        stats->idf.push_back(idf);
    }
    refresh(sizes);
    QueryStats* kept = stats.get();
    if (api->xSetAuxdata(fts, stats.release(),
                         [](void* p) { delete static_cast<QueryStats*>(p); }) != SQLITE_OK) {
        return nullptr;
    }
    return kept;
}

// The row's size in tokens from the kept sizes; from FTS5 itself for a row they lack.
int row_size(const Fts5ExtensionApi* api, Fts5Context* fts, const RowSizes& sizes) {
    const sqlite3_int64 rowid = api->xRowid(fts);
    if (sizes.loaded) {
        auto it = std::lower_bound(sizes.rowids.begin(), sizes.rowids.end(), rowid);
        if (it != sizes.rowids.end() && *it == rowid) {
            return sizes.sizes[static_cast<size_t>(it - sizes.rowids.begin())];
        }
    }
    int tokens = 0;
    (void)api->xColumnSize(fts, -1, &tokens);
    return tokens;
}

// bm25() of FTS5 term for term (k1 1.2, b 0.75, every column weighted 1), so that the scores
// and their order are the same to the last bit.
void notes_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int,
                sqlite3_value**) {
    auto& sizes = *static_cast<RowSizes*>(api->xUserData(fts));
    QueryStats* stats = query_stats(api, fts, sizes);
    if (stats == nullptr) {
        sqlite3_result_error(out, "notes_rank: cannot read the index statistics", -1);
        return;
    }
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const double size = row_size(api, fts, sizes);
    double score = 0.0;
    for (size_t i = 0; i < stats->idf.size(); ++i) {
        double hits = 0;
        Fts5PhraseIter it;
        int column = 0;
        int offset = 0;
        for (api->xPhraseFirst(fts, static_cast<int>(i), &it, &column, &offset); column >= 0;
             api->xPhraseNext(fts, &it, &column, &offset)) {
            hits += 1.0;
        }
        score += stats->idf[i] *
                 ((hits * (k1 + 1.0)) / (hits + k1 * (1 - b + b * size / stats->mean_size)));
    }
    sqlite3_result_double(out, -1.0 * score);
}

}  // namespace

Status register_search_rank(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return unexpected(sqlite3_errmsg(db));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    sqlite3_bind_pointer(stmt.get(), 1, &api, "fts5_api_ptr", nullptr);
    (void)sqlite3_step(stmt.get());
    if (api == nullptr) return unexpected("full-text search is not available");
    auto* sizes = new RowSizes;
    sizes->db = db;
    if (api->xCreateFunction(api, "notes_rank", sizes, notes_rank,
                             [](void* p) { delete static_cast<RowSizes*>(p); }) != SQLITE_OK) {
        delete sizes;
        return unexpected(sqlite3_errmsg(db));
    }
    return {};
}

}  // namespace vashel::notes
