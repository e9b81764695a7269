#include "core/event_json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace vashel {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of `w` is zero / below 0x20 (exact tests).
inline bool has_zero_byte(uint64_t w) {
    return ((w - kOnes) & ~w & kHighs) != 0;
}
inline bool needs_json_escape(uint64_t w) {
    return has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\')) ||
           (((w - kOnes * 0x20) & ~w & kHighs) != 0);
}

bool is_ascii(std::string_view text) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        any |= w;
    }
    for (; i < text.size(); ++i)
        any |= static_cast<unsigned char>(text[i]);
    return (any & kHighs) == 0;
}

void append_escaped_byte(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
    }
}

// Valid UTF-8 only; eight bytes are tested at a time.
void append_valid_string(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t run = 0, i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size()) {
            uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            if (!needs_json_escape(w)) {
                i += 8;
                continue;
            }
        }
        size_t end = std::min(i + 8, text.size());
        for (; i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.append(text.data() + run, i - run);
            append_escaped_byte(out, c);
            run = i + 1;
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_string(std::string& out, std::string_view text) {
    if (is_ascii(text) || is_valid_utf8(text))
        append_valid_string(out, text);
    else
        out += dump_compact(Json(std::string(text)));
}

}  // namespace

void append_json_value(std::string& out, const Json& value) {
    if (value.is_string())
        append_string(out, value.get_ref<const std::string&>());
    else
        out += dump_compact(value);
}

void append_event_json(std::string& out, std::string_view name, const Json& payload) {
    out.push_back('[');
    append_string(out, name);
    out.push_back(',');
    append_json_value(out, payload);
    out.push_back(']');
}

}  // namespace vashel
