// The excerpts of notes search: the fragment of a note's body around its hits, exactly as the
// index's own snippet(notes_fts, 2, '<mark>', '</mark>', '…', 30) cuts it, computed from the
// body text and the hit positions the ranking already read, so that the body is tokenized once
// (and only as far as the excerpt needs) instead of reading and tokenizing it again per row
// inside the match. A tokenizer belongs to one thread at a time; excerpts of different rows may
// be cut on different threads, each with its own tokenizer.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace vashel::notes {

// The full-text column the excerpts are cut from.
inline constexpr int kExcerptColumn = 2;

// One hit of a phrase of the match in the body: its first token's position. A row's hits are
// ordered by position, hits of several phrases at one position by phrase.
struct BodyHit {
    int phrase;
    int offset;
};

// The connection's full-text module, through which tokenizers and functions are found and made.
Expected<fts5_api*> full_text_api(sqlite3* db);

// The forms in which the index's tokenizer hands its tokens over.
enum class TokenForm {
    Unstemmed,  // as written (only their positions and offsets, the same as the index's, count)
    Stemmed,    // as the index stores them
};

// The full-text table's tokenizer, made from the index connection's full-text module; the
// connection outlives it.
class IndexTokenizer {
  public:
    static Expected<IndexTokenizer> create(sqlite3* db, TokenForm form);
    ~IndexTokenizer();
    IndexTokenizer(IndexTokenizer&& other) noexcept;
    IndexTokenizer& operator=(IndexTokenizer&&) = delete;

    // Calls `on_token(context, flags, token, length, start, end)` per token of `text` until it
    // answers something other than SQLITE_OK; SQLITE_DONE from it ends the walk as a success.
    Status tokenize(std::string_view text, void* context,
                    int (*on_token)(void*, int, const char*, int, int, int),
                    int flags = FTS5_TOKENIZE_AUX);

  private:
    IndexTokenizer(fts5_tokenizer module, Fts5Tokenizer* instance)
        : m_module(module), m_instance(instance) {}
    fts5_tokenizer m_module;
    Fts5Tokenizer* m_instance;
};

// The excerpt of a body of `body_tokens` tokens (its size as the index counted it) with the
// given hits; `phrase_sizes` holds the number of tokens of each phrase of the match.
Expected<std::string> body_excerpt(IndexTokenizer& tokenizer, std::string_view body,
                                   int body_tokens, const std::vector<BodyHit>& hits,
                                   const std::vector<int>& phrase_sizes);

}  // namespace vashel::notes
