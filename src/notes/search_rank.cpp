#include "notes/internal/search_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <vector>

#include "core/runtime.h"
#include "notes/internal/index_db.h"

namespace vashel::notes {

namespace {

// bm25() of FTS5 (k1 1.2, b 0.75, every column weighted 1), written term for term so that the
// scores are the same to the last bit.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

double size_factor(double size, double mean_size) {
    return kK1 * (1 - kB + kB * size / mean_size);
}

double phrase_term(double hits, double size_factor) {
    return (hits * (kK1 + 1.0)) / (hits + size_factor);
}

// The token counts of every full-text row, whole and of the excerpt column, by rowid, as of one
// state of the index.
struct RowSizes {
    sqlite3* db = nullptr;
    bool loaded = false;
    int64_t data_version = -1;
    int64_t own_changes = -1;
    std::vector<sqlite3_int64> rowids;  // ascending
    std::vector<int> sizes;
    std::vector<int> excerpt_sizes;
};

// A candidate that may be among the rows answered, with what its excerpt needs.
struct Contender {
    int body_tokens = 0;
    std::vector<BodyHit> body_hits;
};

// What one ranking collects: the match's statistics, then per candidate its rowid, size and
// number of hits of each phrase, and the hits in the excerpt column of every candidate that may
// end among the `limit` best.
struct Collection {
    size_t limit = 0;
    int phrases = -1;  // not yet known
    double rows = 0;
    double mean_size = 0;
    std::vector<double> idf;  // known before the rows for more than one phrase
    std::vector<int> phrase_sizes;
    std::vector<sqlite3_int64> rowids;
    std::vector<double> sizes;
    std::vector<double> hits;       // `phrases` per candidate
    std::vector<int> contender_of;  // per candidate: its index in `contenders`, or -1
    std::vector<Contender> contenders;
    // The `limit` best provisional scores so far, the lowest on top.
    std::priority_queue<double, std::vector<double>, std::greater<double>> best;
    bool failed = false;
};

// The ranking under way on this thread; the collecting function runs inside its steps.
thread_local Collection* t_collection = nullptr;

double inverse_document_frequency(double rows, double hits) {
    const double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    return idf <= 0.0 ? 1e-6 : idf;
}

int64_t data_version(sqlite3* db) {
    auto stmt = Statement::prepare(db, "PRAGMA data_version");
    if (!stmt.has_value()) return -1;
    const auto row = stmt->step();
    return row.has_value() && *row ? stmt->int64(0) : -1;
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
    sizes.excerpt_sizes.clear();
    auto stmt = Statement::prepare(sizes.db, "SELECT id, sz FROM notes_fts_docsize ORDER BY id");
    if (!stmt.has_value()) return;
    sqlite3_stmt* raw = stmt->raw();
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 1));
        const auto length = static_cast<size_t>(sqlite3_column_bytes(raw, 1));
        int total = 0;
        int excerpt_size = 0;
        int index = 0;
        for (size_t at = 0; at < length; ++index) {
            int column = 0;
            at += read_varint(blob + at, length - at, column);
            total += column;
            if (index == kExcerptColumn) excerpt_size = column;
        }
        sizes.rowids.push_back(sqlite3_column_int64(raw, 0));
        sizes.sizes.push_back(total);
        sizes.excerpt_sizes.push_back(excerpt_size);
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
    for (int i = 0; i < collection.phrases; ++i)
        collection.phrase_sizes.push_back(api->xPhraseSize(fts, i));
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

// The row's index in the kept sizes, or -1 when they lack it.
ptrdiff_t size_index(const RowSizes& sizes, sqlite3_int64 rowid) {
    if (!sizes.loaded) return -1;
    auto it = std::lower_bound(sizes.rowids.begin(), sizes.rowids.end(), rowid);
    if (it == sizes.rowids.end() || *it != rowid) return -1;
    return it - sizes.rowids.begin();
}

// The row's size in tokens (whole, or of one column) from the kept sizes; from FTS5 itself for
// a row they lack.
int row_size(const Fts5ExtensionApi* api, Fts5Context* fts, const std::vector<int>& kept,
             ptrdiff_t index, int column) {
    if (index >= 0) return kept[static_cast<size_t>(index)];
    int tokens = 0;
    (void)api->xColumnSize(fts, column, &tokens);
    return tokens;
}

// Whether a candidate may end among the best, by the part of its score known while the match is
// still being read: the score itself for more than one phrase; for one phrase, whose weight is
// known only at the end but is one positive factor for all, the score without it (multiplying
// by one positive factor keeps the order, ties included). The candidates come by ascending
// rowid and ties go to the lower rowid, so one that does not beat the `limit` best so far never
// will. Keeps the best scores.
bool take_contender(Collection& collection, double provisional) {
    auto& best = collection.best;
    if (best.size() < collection.limit) {
        best.push(provisional);
        return true;
    }
    if (collection.limit == 0 || !(provisional > best.top())) return false;
    best.pop();
    best.push(provisional);
    return true;
}

// The hits of the current row in the excerpt column, by position and then phrase.
std::vector<BodyHit> excerpt_hits(const Fts5ExtensionApi* api, Fts5Context* fts, int phrases) {
    std::vector<BodyHit> hits;
    for (int i = 0; i < phrases; ++i) {
        Fts5PhraseIter it;
        int column = 0;
        int offset = 0;
        for (api->xPhraseFirst(fts, i, &it, &column, &offset); column >= 0;
             api->xPhraseNext(fts, &it, &column, &offset)) {
            if (column == kExcerptColumn) hits.push_back({i, offset});
        }
    }
    if (phrases > 1) {
        std::sort(hits.begin(), hits.end(), [](const BodyHit& x, const BodyHit& y) {
            return x.offset < y.offset || (x.offset == y.offset && x.phrase < y.phrase);
        });
    }
    return hits;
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
    const sqlite3_int64 rowid = api->xRowid(fts);
    const ptrdiff_t index = size_index(sizes, rowid);
    const double size = row_size(api, fts, sizes.sizes, index, -1);
    collection->rowids.push_back(rowid);
    collection->sizes.push_back(size);
    const double factor = size_factor(size, collection->mean_size);
    double provisional = 0.0;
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
        const double term = phrase_term(hits, factor);
        provisional = collection->phrases == 1
                          ? term
                          : provisional + collection->idf[static_cast<size_t>(i)] * term;
    }
    if (take_contender(*collection, provisional)) {
        collection->contender_of.push_back(static_cast<int>(collection->contenders.size()));
        collection->contenders.push_back(
            {row_size(api, fts, sizes.excerpt_sizes, index, kExcerptColumn),
             excerpt_hits(api, fts, collection->phrases)});
    } else {
        collection->contender_of.push_back(-1);
    }
    sqlite3_result_null(out);
}

}  // namespace

Status register_search_rank(sqlite3* db) {
    VASHEL_ASSIGN_OR_RETURN(fts5_api * api, full_text_api(db));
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

// Collects the candidates of the match among the rowids from `low` to `high`.
Status collect(sqlite3* db, const std::string& match, int64_t low, int64_t high,
               Collection& collection) {
    VASHEL_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db,
                           "SELECT notes_rank_collect(notes_fts) FROM notes_fts WHERE notes_fts "
                           "MATCH ?1 AND rowid BETWEEN ?2 AND ?3"));
    stmt.bind(1, match).bind(2, low).bind(3, high);
    t_collection = &collection;
    Status done = stmt.run();
    t_collection = nullptr;
    return done;
}

// A statement without bindings at its first row; nothing without a row, when its first column is
// NULL, or on failure.
std::optional<Statement> first_row(sqlite3* db, const char* sql) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt.has_value()) return std::nullopt;
    const auto row = stmt->step();
    if (!row.has_value() || !*row || sqlite3_column_type(stmt->raw(), 0) == SQLITE_NULL) {
        return std::nullopt;
    }
    return std::move(*stmt);
}

std::optional<int64_t> first_int(sqlite3* db, const char* sql) {
    const auto row = first_row(db, sql);
    if (!row) return std::nullopt;
    return row->int64(0);
}

std::optional<std::string> first_bytes(sqlite3* db, const char* sql) {
    const auto row = first_row(db, sql);
    if (!row) return std::nullopt;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(row->raw(), 0));
    return std::string(data, static_cast<size_t>(sqlite3_column_bytes(row->raw(), 0)));
}

// The full-text index's structure record, which every change of the index writes anew: equal on
// two connections that read the same state of the index.
std::optional<std::string> index_state(sqlite3* db) {
    return first_bytes(db, "SELECT block FROM notes_fts_data WHERE id = 10");
}

struct Shard {
    sqlite3* db = nullptr;
    int64_t low = std::numeric_limits<int64_t>::min();
    int64_t high = std::numeric_limits<int64_t>::max();
    Collection found;
    Status status;
};

// Ranges of rowids of about equal width from the lowest to the highest row, one per connection.
std::vector<Shard> plan_shards(const std::vector<sqlite3*>& dbs) {
    std::vector<Shard> shards(1);
    shards[0].db = dbs.front();
    if (dbs.size() == 1) return shards;
    const auto low = first_int(dbs.front(), "SELECT min(id) FROM notes_fts_docsize");
    const auto high = first_int(dbs.front(), "SELECT max(id) FROM notes_fts_docsize");
    if (!low || !high) return shards;
    shards.resize(dbs.size());
    const auto from = static_cast<__int128>(*low);
    const auto span = static_cast<__int128>(*high) - from + 1;
    const auto count = static_cast<__int128>(shards.size());
    for (size_t i = 0; i < shards.size(); ++i) {
        const auto at = static_cast<__int128>(i);
        shards[i].db = dbs[i];
        if (i > 0) shards[i].low = static_cast<int64_t>(from + span * at / count);
        if (i + 1 < shards.size())
            shards[i].high = static_cast<int64_t>(from + span * (at + 1) / count - 1);
    }
    return shards;
}

}  // namespace

bool reads_same_index_state(sqlite3* db, sqlite3* other) {
    const auto state = index_state(db);
    return state.has_value() && index_state(other) == state;
}

bool prefix_is_indexed(sqlite3* db, std::string_view last_word) {
    auto tokenizer = IndexTokenizer::create(db, TokenForm::Stemmed);
    if (!tokenizer.has_value()) return false;
    // The match quotes the word: its last token is the prefix.
    std::string prefix;
    auto keep_last = [](void* last, int, const char* token, int length, int, int) {
        static_cast<std::string*>(last)->assign(token, static_cast<size_t>(length));
        return SQLITE_OK;
    };
    if (!tokenizer
             ->tokenize(last_word, &prefix, keep_last, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX)
             .has_value() ||
        prefix.empty()) {
        return false;
    }
    const auto characters = static_cast<int>(
        std::count_if(prefix.begin(), prefix.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    return std::find(std::begin(kIndexedPrefixLengths), std::end(kIndexedPrefixLengths),
                     characters) != std::end(kIndexedPrefixLengths);
}

Expected<RankedMatch> rank_matches(const std::vector<sqlite3*>& dbs, const std::string& match,
                                   size_t limit) {
    std::vector<Shard> shards = plan_shards(dbs);
    std::vector<std::function<void()>> jobs;
    for (Shard& shard : shards) {
        shard.found.limit = limit;
        jobs.push_back([&shard, &match] {
            shard.status = collect(shard.db, match, shard.low, shard.high, shard.found);
        });
    }
    run_together(std::move(jobs));
    // The statistics of the whole index, from a shard that had candidates; every other such
    // shard must have read the same.
    const Collection* first = nullptr;
    for (const Shard& shard : shards) {
        if (!shard.status.has_value()) return unexpected(shard.status.error());
        if (shard.found.phrases < 0) continue;
        if (first == nullptr) {
            first = &shard.found;
        } else if (shard.found.rows != first->rows || shard.found.mean_size != first->mean_size) {
            return rank_matches({dbs.front()}, match, limit);
        }
    }
    RankedMatch answer;
    if (first == nullptr) return answer;
    size_t count = 0;
    for (const Shard& shard : shards)
        count += shard.found.rowids.size();
    // One phrase's document count is the number of candidates.
    std::vector<double> idf = first->idf;
    if (first->phrases == 1) {
        idf = {inverse_document_frequency(first->rows, static_cast<double>(count))};
    }
    struct Scored {
        int64_t rowid;
        double rank;
        const Shard* shard;
        size_t candidate;
    };
    const auto phrases = static_cast<size_t>(first->phrases);
    std::vector<Scored> ranked;
    ranked.reserve(count);
    for (const Shard& shard : shards) {
        const Collection& found = shard.found;
        for (size_t row = 0; row < found.rowids.size(); ++row) {
            const double factor = size_factor(found.sizes[row], first->mean_size);
            double score = 0.0;
            for (size_t i = 0; i < phrases; ++i)
                score += idf[i] * phrase_term(found.hits[row * phrases + i], factor);
            ranked.push_back(Scored{found.rowids[row], -1.0 * score, &shard, row});
        }
    }
    // As ORDER BY rank LIMIT n orders them: ties in the order the match gave them (by rowid).
    auto better = [](const Scored& x, const Scored& y) {
        return x.rank < y.rank || (x.rank == y.rank && x.rowid < y.rowid);
    };
    const size_t kept = std::min(limit, count);
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                      ranked.end(), better);
    answer.phrase_sizes = first->phrase_sizes;
    for (size_t i = 0; i < kept; ++i) {
        const Collection& found = ranked[i].shard->found;
        const int contender = found.contender_of[ranked[i].candidate];
        if (contender < 0) return unexpected("a row answered was not kept while ranking");
        const Contender& row = found.contenders[static_cast<size_t>(contender)];
        answer.rows.push_back({ranked[i].rowid, ranked[i].rank, row.body_tokens, row.body_hits});
    }
    return answer;
}

}  // namespace vashel::notes
