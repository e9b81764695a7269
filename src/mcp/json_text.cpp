#include "mcp/internal/json_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace vashel {

namespace {

// Per byte: 0 copies it, 1 takes a two-character escape, 2 a \u00XX escape.
constexpr std::array<unsigned char, 256> make_escape_table() {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 2;
    for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'})
        table[c] = 1;
    return table;
}
constexpr auto kEscapes = make_escape_table();

// True when one of the 8 bytes at `at` needs an escape (below 0x20, '"' or '\\'), so that plain
// runs are skipped a word at a time.
bool word_needs_escape(const char* at) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t control = (w - 0x20 * kOnes) & ~w & kHigh;
    return (control | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes))) != 0;
}

// The most bytes one input byte becomes: \u00XX, or \\u00XX at two levels.
size_t max_growth(EscapeLevels levels) {
    return levels == EscapeLevels::One ? 6 : 7;
}

size_t escaped_size(std::string_view text, EscapeLevels levels) {
    const size_t two = levels == EscapeLevels::Two ? 1 : 0;
    size_t size = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        if (i + 8 <= text.size() && !word_needs_escape(text.data() + i)) {
            i += 7;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        const unsigned char kind = kEscapes[c];
        if (kind == 2) size += 5 + two;
        if (kind == 1) size += (c == '"' || c == '\\') ? 1 + 2 * two : 1 + two;
    }
    return size;
}

// Writes the escaped body of `text` at `p`, copying plain runs whole; returns the end.
char* write_escaped(char* p, std::string_view text, EscapeLevels levels) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool two = levels == EscapeLevels::Two;
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i + 8 <= text.size() && !word_needs_escape(text.data() + i)) {
            i += 7;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        const unsigned char kind = kEscapes[c];
        if (kind == 0) continue;
        std::memcpy(p, text.data() + run, i - run);
        p += i - run;
        run = i + 1;
        // The outer level escapes the backslash of the inner one...
        if (two) *p++ = '\\';
        *p++ = '\\';
        if (kind == 2) {
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 0xF];
            continue;
        }
        switch (c) {
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default:
                // ...and a quote or backslash escaped by the inner level once more.
                if (two) *p++ = '\\';
                *p++ = static_cast<char>(c);
        }
    }
    std::memcpy(p, text.data() + run, text.size() - run);
    return p + (text.size() - run);
}

// The compact text of `value`, as dump_compact writes it.
void append_compact(std::string& out, const Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (!is_utf8_text(text)) {
            out += dump_compact(value);
            return;
        }
        out.push_back('"');
        append_escaped(out, text, EscapeLevels::One);
        out.push_back('"');
        return;
    }
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out.push_back(',');
            first = false;
            append_compact(out, Json(key));
            out.push_back(':');
            append_compact(out, member);
        }
        out.push_back('}');
        return;
    }
    if (value.is_array()) {
        out.push_back('[');
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out.push_back(',');
            append_compact(out, value[i]);
        }
        out.push_back(']');
        return;
    }
    out += dump_compact(value);
}

}  // namespace

void append_escaped(ReplyBuffer& out, std::string_view text, EscapeLevels levels) {
    // The worst case is reserved as address space only; pages come as bytes are written.
    char* start = out.tail(text.size() * max_growth(levels));
    out.grow(static_cast<size_t>(write_escaped(start, text, levels) - start));
}

void append_escaped(std::string& out, std::string_view text, EscapeLevels levels) {
    const size_t start = out.size();
    out.resize(start + escaped_size(text, levels));
    write_escaped(out.data() + start, text, levels);
}

bool is_utf8_text(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (word & 0x8080808080808080ull) return is_valid_utf8(text.substr(i));
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) & 0x80) return is_valid_utf8(text.substr(i));
    }
    return true;
}

std::string mcp_json_text(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

namespace json_text_detail {

size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

size_t incomplete_tail(std::string_view piece) {
    // A sequence is at most 4 bytes: its lead is among the last 3 when it is cut.
    for (size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
        const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        if (byte >= 0xC0 && sequence_length(byte) > back) return piece.size() - back;
        return piece.size();
    }
    return piece.size();
}

}  // namespace json_text_detail

}  // namespace vashel
