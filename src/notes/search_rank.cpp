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

// What one ranking collects: the match's statistics, then per candidate its rowid, size and
// number of hits of each phrase.
struct Collection {
    int phrases = -1;  // not yet known
    double rows = 0;
    double mean_size = 0;
    std::vector<double> idf;  // known before the rows for more than one phrase
    std::vector<sqlite3_int64> rowids;
    std::vector<double> sizes;
    std::vector<double> hits;  // `phrases` per candidate
    bool failed = false;
};

// The ranking under way on this thread; the collecting function runs inside its steps.
thread_local Collection* t_collection = nullptr;

double inverse_document_frequency(double rows, double hits) {
    const double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    return idf <= 0.0 ? 1e-6 : idf;
}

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

// The match's statistics, read at its first row. One phrase's document count is the number of
// rows collected, known at the end; more phrases are counted each on its own now.
bool start_collection(const Fts5ExtensionApi* api, Fts5Context* fts, RowSizes& sizes,
                      Collection& collection) {
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    if (api->xRowCount(fts, &rows) != SQLITE_OK ||
        api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK) {
        return false;
    }
    collection.rows = static_cast<double>(rows);
    collection.mean_size = static_cast<double>(tokens) / static_cast<double>(rows);
    collection.phrases = api->xPhraseCount(fts);
    if (collection.phrases > 1) {
        for (int i = 0; i < collection.phrases; ++i) {
            sqlite3_int64 hits = 0;
            if (api->xQueryPhrase(fts, i, &hits, count_rows) != SQLITE_OK) return false;
            collection.idf.push_back(
                inverse_document_frequency(collection.rows, static_cast<double>(hits)));
        }
    }
    refresh(sizes);
    return true;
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

// Collects one candidate for rank_matches; answers nothing.
void notes_rank_collect(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int,
                        sqlite3_value**) {
    auto& sizes = *static_cast<RowSizes*>(api->xUserData(fts));
    Collection* collection = t_collection;
    if (collection == nullptr || collection->failed) {
        sqlite3_result_error(out, "notes_rank_collect outside a ranking", -1);
        return;
    }
    if (collection->phrases < 0 && !start_collection(api, fts, sizes, *collection)) {
        collection->failed = true;
        sqlite3_result_error(out, "cannot read the full-text statistics", -1);
        return;
    }
    collection->rowids.push_back(api->xRowid(fts));
    collection->sizes.push_back(row_size(api, fts, sizes));
    for (int i = 0; i < collection->phrases; ++i) {
        double hits = 0;
        Fts5PhraseIter it;
        int column = 0;
        int offset = 0;
        for (api->xPhraseFirst(fts, i, &it, &column, &offset); column >= 0;
             api->xPhraseNext(fts, &it, &column, &offset)) {
            hits += 1.0;
        }
        collection->hits.push_back(hits);
    }
    sqlite3_result_null(out);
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
    if (api->xCreateFunction(api, "notes_rank_collect", sizes, notes_rank_collect,
                             [](void* p) { delete static_cast<RowSizes*>(p); }) != SQLITE_OK) {
        delete sizes;
        return unexpected(sqlite3_errmsg(db));
    }
    return {};
}

namespace {

// Collects the candidates of the match.
Status collect(sqlite3* db, const std::string& match, Collection& collection) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT notes_rank_collect(notes_fts) FROM notes_fts WHERE notes_fts "
                           "MATCH ?1",
                           -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return unexpected(sqlite3_errmsg(db));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    sqlite3_bind_text(stmt.get(), 1, match.data(), static_cast<int>(match.size()),
                      SQLITE_TRANSIENT);
    t_collection = &collection;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    t_collection = nullptr;
    if (rc != SQLITE_DONE) return unexpected(sqlite3_errmsg(db));
    return {};
}

}  // namespace

Expected<std::vector<RankedRow>> rank_matches(sqlite3* db, const std::string& match, size_t limit) {
    Collection found;
    VASHEL_TRY(collect(db, match, found));
    const size_t count = found.rowids.size();
    if (count == 0) return std::vector<RankedRow>();
    // One phrase's document count is the number of candidates.
    if (found.phrases == 1) {
        found.idf = {inverse_document_frequency(found.rows, static_cast<double>(count))};
    }
    // bm25() of FTS5 term for term (k1 1.2, b 0.75, every column weighted 1), so that the
    // scores are the same to the last bit.
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const auto phrases = static_cast<size_t>(found.phrases);
    std::vector<RankedRow> ranked(count);
    for (size_t row = 0; row < count; ++row) {
        const double size_factor = k1 * (1 - b + b * found.sizes[row] / found.mean_size);
        double score = 0.0;
        for (size_t i = 0; i < phrases; ++i) {
            const double hits = found.hits[row * phrases + i];
            score += found.idf[i] * ((hits * (k1 + 1.0)) / (hits + size_factor));
        }
        ranked[row] = RankedRow{found.rowids[row], -1.0 * score};
    }
    // As ORDER BY rank LIMIT n orders them: ties in the order the match gave them (by rowid).
    auto better = [](const RankedRow& x, const RankedRow& y) {
        return x.rank < y.rank || (x.rank == y.rank && x.rowid < y.rowid);
    };
    const size_t kept = std::min(limit, count);
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                      ranked.end(), better);
    ranked.resize(kept);
    return ranked;
}

}  // namespace vashel::notes
