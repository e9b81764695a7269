#include "notes/internal/excerpt.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "notes/internal/index_db.h"

namespace vashel::notes {

namespace {

// notes_fts tokenizes with "porter unicode61": the porter stemmer rewrites each token that
// unicode61 gives in place, never splitting, joining or moving one, so the positions and byte
// offsets of the tokens are unicode61's, which is all an excerpt needs (and twice as fast).
constexpr const char* kStemmer = "porter";
constexpr const char* kWordTokenizer = "unicode61";

// snippet()'s arguments of the search answer.
constexpr int kExcerptTokens = 30;
constexpr std::string_view kOpenMark = "<mark>";
constexpr std::string_view kCloseMark = "</mark>";
constexpr std::string_view kEllipsis = "\u2026";

// Sentence starts earn a window of their own, with a bonus over one centred on a hit.
constexpr int kFirstSentenceBonus = 120;
constexpr int kSentenceBonus = 100;
constexpr int kNewPhraseScore = 1000;
constexpr int kRepeatedPhraseScore = 1;

struct Token {
    int start;
    int end;
};

// The tokens of the body up to `last` and the positions that start a sentence: the first token,
// and every token after white space that follows a '.' or ':'.
struct Scan {
    std::string_view text;
    int last = 0;
    std::vector<Token> tokens;
    std::vector<int> sentence_starts;
};

bool is_gap(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int on_body_token(void* context, int flags, const char*, int, int start, int end) {
    auto& scan = *static_cast<Scan*>(context);
    if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
    const int position = static_cast<int>(scan.tokens.size());
    if (position == 0) {
        scan.sentence_starts.push_back(0);
    } else {
        int i = start - 1;
        char c = 0;
        for (; i >= 0; --i) {
            c = scan.text[static_cast<size_t>(i)];
            if (!is_gap(c)) break;
        }
        if (i != start - 1 && (c == '.' || c == ':')) scan.sentence_starts.push_back(position);
    }
    scan.tokens.push_back({start, end});
    return position >= scan.last ? SQLITE_DONE : SQLITE_OK;
}

struct WindowScore {
    int score = 0;
    int start = 0;  // the window moved to centre its hits, kept inside the body
};

// The score of the window of kExcerptTokens tokens from `from`: a new phrase counts more than a
// repeated one.
WindowScore score_window(const std::vector<BodyHit>& hits, const std::vector<int>& phrase_sizes,
                         std::vector<char>& seen, int from, int body_tokens) {
    std::fill(seen.begin(), seen.end(), 0);
    const int64_t end = static_cast<int64_t>(from) + kExcerptTokens;
    auto it = std::lower_bound(hits.begin(), hits.end(), from,
                               [](const BodyHit& hit, int offset) { return hit.offset < offset; });
    WindowScore window;
    int first = -1;
    int last = 0;
    for (; it != hits.end() && it->offset < end; ++it) {
        const auto phrase = static_cast<size_t>(it->phrase);
        window.score += seen[phrase] != 0 ? kRepeatedPhraseScore : kNewPhraseScore;
        seen[phrase] = 1;
        if (first < 0) first = it->offset;
        last = it->offset + phrase_sizes[phrase];
    }
    int64_t adjusted = first - (kExcerptTokens - (last - first)) / 2;
    if (adjusted + kExcerptTokens > body_tokens) adjusted = body_tokens - kExcerptTokens;
    if (adjusted < 0) adjusted = 0;
    window.start = static_cast<int>(adjusted);
    return window;
}

// The hits as runs of overlapping phrases, each marked as one.
class HitRuns {
  public:
    HitRuns(const std::vector<BodyHit>& hits, const std::vector<int>& phrase_sizes)
        : m_hits(hits), m_sizes(phrase_sizes) {
        next();
    }
    int start() const { return m_start; }
    int end() const { return m_end; }  // the run's last token
    void next() {
        m_start = -1;
        m_end = -1;
        for (; m_at < m_hits.size(); ++m_at) {
            const BodyHit& hit = m_hits[m_at];
            const int end = hit.offset - 1 + m_sizes[static_cast<size_t>(hit.phrase)];
            if (m_start < 0) {
                m_start = hit.offset;
                m_end = end;
            } else if (hit.offset <= m_end) {
                m_end = std::max(m_end, end);
            } else {
                break;
            }
        }
    }

  private:
    const std::vector<BodyHit>& m_hits;
    const std::vector<int>& m_sizes;
    size_t m_at = 0;
    int m_start = -1;
    int m_end = -1;
};

}  // namespace

Expected<fts5_api*> full_text_api(sqlite3* db) {
    fts5_api* api = nullptr;
    VASHEL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT fts5(?1)"));
    sqlite3_bind_pointer(stmt.raw(), 1, &api, "fts5_api_ptr", nullptr);
    (void)stmt.step();
    if (api == nullptr) return unexpected("full-text search is not available");
    return api;
}

Expected<IndexTokenizer> IndexTokenizer::create(sqlite3* db, TokenForm form) {
    VASHEL_ASSIGN_OR_RETURN(fts5_api * api, full_text_api(db));
    void* user_data = nullptr;
    fts5_tokenizer module = {};
    const bool stemmed = form == TokenForm::Stemmed;
    if (api->xFindTokenizer(api, stemmed ? kStemmer : kWordTokenizer, &user_data, &module) !=
        SQLITE_OK) {
        return unexpected("the full-text tokenizer is not available");
    }
    Fts5Tokenizer* instance = nullptr;
    const char* stemmer_args[] = {kWordTokenizer};
    if (module.xCreate(user_data, stemmed ? stemmer_args : nullptr, stemmed ? 1 : 0, &instance) !=
        SQLITE_OK) {
        return unexpected("cannot create the full-text tokenizer");
    }
    return IndexTokenizer(module, instance);
}

IndexTokenizer::~IndexTokenizer() {
    if (m_instance != nullptr) m_module.xDelete(m_instance);
}

IndexTokenizer::IndexTokenizer(IndexTokenizer&& other) noexcept
    : m_module(other.m_module), m_instance(other.m_instance) {
    other.m_instance = nullptr;
}

Status IndexTokenizer::tokenize(std::string_view text, void* context,
                                int (*on_token)(void*, int, const char*, int, int, int),
                                int flags) {
    const int rc = m_module.xTokenize(m_instance, context, flags, text.data(),
                                      static_cast<int>(text.size()), on_token);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return unexpected(sqlite3_errstr(rc));
    return {};
}

Expected<std::string> body_excerpt(IndexTokenizer& tokenizer, std::string_view body,
                                   int body_tokens, const std::vector<BodyHit>& hits,
                                   const std::vector<int>& phrase_sizes) {
    // The window is chosen among hits and sentence starts up to the last hit, and it never
    // ends more than kExcerptTokens past the end of a hit (centred on a phrase longer than the
    // window, it starts inside it); the tokens after that are never looked at.
    int hits_end = 0;
    for (const BodyHit& hit : hits)
        hits_end = std::max(hits_end, hit.offset + phrase_sizes[static_cast<size_t>(hit.phrase)]);
    Scan scan;
    scan.text = body;
    scan.last = hits_end + kExcerptTokens;
    VASHEL_TRY(tokenizer.tokenize(body, &scan, on_body_token));

    // The best window: centred on a hit, or from the start of the sentence of a hit.
    std::vector<char> seen(phrase_sizes.size(), 0);
    int best_score = 0;
    int best_start = 0;
    const auto& starts = scan.sentence_starts;
    for (const BodyHit& hit : hits) {
        const WindowScore around = score_window(hits, phrase_sizes, seen, hit.offset, body_tokens);
        if (around.score > best_score) {
            best_score = around.score;
            best_start = around.start;
        }
        if (starts.empty() || body_tokens <= kExcerptTokens) continue;
        // The start of the hit's sentence (the first token starts one).
        const int from = *(std::upper_bound(starts.begin(), starts.end(), hit.offset) - 1);
        if (from >= hit.offset) continue;
        const int score = score_window(hits, phrase_sizes, seen, from, body_tokens).score +
                          (from == 0 ? kFirstSentenceBonus : kSentenceBonus);
        if (score > best_score) {
            best_score = score;
            best_start = from;
        }
    }

    // The window's text with every run of hits marked; an ellipsis where text is left out.
    const int range_start = best_start;
    const int range_end = best_start + kExcerptTokens - 1;
    std::string out;
    out.reserve(512);
    if (range_start > 0) out += kEllipsis;
    HitRuns runs(hits, phrase_sizes);
    while (runs.start() >= 0 && runs.start() < range_start)
        runs.next();
    size_t at = 0;
    // The index joins the parts of its excerpts as C strings: a part ends at its first NUL.
    auto append_part = [&](std::string_view part) { out.append(part.substr(0, part.find('\0'))); };
    auto copy_to = [&](int offset) {
        const auto to = static_cast<size_t>(offset);
        if (to > at) append_part(body.substr(at, to - at));
    };
    const int scanned = static_cast<int>(scan.tokens.size());
    for (int position = range_start; position <= range_end && position < scanned; ++position) {
        const Token& token = scan.tokens[static_cast<size_t>(position)];
        if (range_start > 0 && position == range_start) at = static_cast<size_t>(token.start);
        if (position == runs.start()) {
            copy_to(token.start);
            out += kOpenMark;
            at = static_cast<size_t>(token.start);
        }
        if (position == runs.end()) {
            copy_to(token.end);
            out += kCloseMark;
            at = static_cast<size_t>(token.end);
            runs.next();
        }
        if (position == range_end) {
            copy_to(token.end);
            at = static_cast<size_t>(token.end);
            if (position >= runs.start() && position < runs.end()) out += kCloseMark;
        }
    }
    if (range_end >= body_tokens - 1) {
        if (at < body.size()) append_part(body.substr(at));
    } else {
        out += kEllipsis;
    }
    return out;
}

}  // namespace vashel::notes
