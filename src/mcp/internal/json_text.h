// The JSON text of MCP replies, written quickly for long texts: a command's output is escaped
// once for the command's result and once more for the reply that carries that result as a
// string, in one pass. The text must be valid UTF-8. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "mcp/reply_buffer.h"

namespace vashel {

enum class EscapeLevels { One, Two };

// The body of a JSON string (no quotes) holding `text`, as dump_compact escapes it; with Two,
// the body of a JSON string holding the JSON string body of `text`.
void append_escaped(ReplyBuffer& out, std::string_view text, EscapeLevels levels);
void append_escaped(std::string& out, std::string_view text, EscapeLevels levels);

// is_valid_utf8 with a quick pass for ASCII, the usual case of command output.
bool is_utf8_text(std::string_view text);

// Compact JSON text, the same as dump_compact gives, written quickly for long texts.
std::string mcp_json_text(const Json& value);

// Validates UTF-8 that arrives in pieces, a sequence cut between two pieces included; each
// piece's complete sequences are handed on as soon as they are known to be valid.
class Utf8Stream {
  public:
    // Calls `take` with the valid bytes of `piece` (at most two calls); false once the stream
    // is known not to be UTF-8, after which nothing more is handed on.
    template <typename Take>
    bool feed(std::string_view piece, Take&& take);
    // False when the stream ended inside a sequence or was not UTF-8.
    bool finish() const { return m_valid && m_carry_size == 0; }

  private:
    bool m_valid = true;
    char m_carry[4] = {};
    size_t m_carry_size = 0;
};

namespace json_text_detail {
size_t sequence_length(unsigned char lead);
// Where an incomplete last sequence of `piece` begins, else piece.size().
size_t incomplete_tail(std::string_view piece);
}  // namespace json_text_detail

template <typename Take>
bool Utf8Stream::feed(std::string_view piece, Take&& take) {
    using namespace json_text_detail;
    if (!m_valid) return false;
    if (m_carry_size > 0) {
        const size_t need = sequence_length(static_cast<unsigned char>(m_carry[0])) - m_carry_size;
        const size_t taken = std::min(need, piece.size());
        for (size_t i = 0; i < taken; ++i)
            m_carry[m_carry_size++] = piece[i];
        piece.remove_prefix(taken);
        if (taken < need) return true;
        const std::string_view sequence(m_carry, m_carry_size);
        m_carry_size = 0;
        if (!is_utf8_text(sequence)) return m_valid = false;
        take(sequence);
    }
    const size_t tail = incomplete_tail(piece);
    const std::string_view whole = piece.substr(0, tail);
    if (!is_utf8_text(whole)) return m_valid = false;
    for (size_t i = tail; i < piece.size(); ++i)
        m_carry[m_carry_size++] = piece[i];
    if (!whole.empty()) take(whole);
    return true;
}

}  // namespace vashel
