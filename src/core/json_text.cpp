/*
 * Appends JSON text to a growing buffer or a std::string. Strings are checked for valid UTF-8 and
 * then escaped here; invalid ones, and tree values that are not strings, go through dump_compact.
 * JsonWriter's calls share one flag, m_need_comma: a finished value sets it, an opening or a key
 * clears it, and whatever is written next, except a close, reads it first. Nothing checks the
 * order of calls, so each member needs its key and then exactly one value.
 */
#include "core/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>
#include <nlohmann/detail/conversions/to_chars.hpp>
#include <utility>

#include "core/utf8.h"

namespace vashel {

JsonText::JsonText(JsonText&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

JsonText::JsonText(const JsonText& other) {
    append(other.view());
}

JsonText& JsonText::operator=(const JsonText& other) {
    if (this != &other) {
        // The buffer is kept and written over. Without the self test this would empty the text
        // before copying it.
        m_size = 0;
        append(other.view());
    }
    return *this;
}

JsonText& JsonText::operator=(JsonText&& other) noexcept {
    if (this != &other) {
        // On self-assignment this would free the very buffer taken over below.
        std::free(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

JsonText::~JsonText() {
    std::free(m_data);
}

void JsonText::prepend(std::string_view bytes) {
    if (bytes.empty()) return;
    reserve_more(bytes.size());
    // The ranges may overlap, hence memmove: a head of 6 bytes moves a body of 2 from offset 0 to
    // 6. `bytes` must not view this text, which has moved by the time the head is copied.
    std::memmove(m_data + bytes.size(), m_data, m_size);
    std::memcpy(m_data, bytes.data(), bytes.size());
    m_size += bytes.size();
}

void JsonText::grow(std::size_t more) {
    // Doubling keeps appends amortised; realloc moves large blocks by remapping their pages, so
    // the old and the new buffer are never both resident.
    std::size_t capacity = std::max<std::size_t>({m_capacity * 2, m_size + more, 4096});
    // Held apart from m_data because a failed realloc leaves the old block alive, still owned and
    // freed by the destructor.
    void* data = std::realloc(m_data, capacity);
    if (data == nullptr) throw std::bad_alloc();
    m_data = static_cast<char*>(data);
    m_capacity = capacity;
}

namespace {

// One in every byte, so multiplying by a byte value repeats it eight times; kHighs is the top bit
// of every byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of `w` is zero / needs an escape (exact tests).
inline bool has_zero_byte(uint64_t w) {
    // 0x00 - 0x01 borrows and sets the top bit, while ~w drops bytes that had it set already. A
    // borrow may also flag a 0x01 above a zero byte, but only when a real zero lies below, so the
    // yes or no is exact.
    return ((w - kOnes) & ~w & kHighs) != 0;
}
inline bool needs_json_escape(uint64_t w) {
    // XOR turns a matching byte into zero. The last test finds bytes below 0x20 by the same
    // borrow: 0x1f - 0x20 sets the top bit, 0x20 - 0x20 does not.
    return has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\')) ||
           (((w - kOnes * 0x20) & ~w & kHighs) != 0);
}

template <typename Out>
void append_escaped_byte(Out& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        default: {
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(escaped, 6);
        }
    }
}

// Valid UTF-8 only; eight bytes are tested at a time and runs needing no escape copied whole.
template <typename Out>
void append_valid_string(Out& out, std::string_view text) {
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
        // Reached for a word that holds an escape or for a tail under eight bytes. `run` marks the
        // first byte not yet copied, and clean words leave it alone. For `ab"cd` the quote at 2
        // copies `ab`, writes the escape and sets run to 3; `cd` follows after the loop.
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

template <typename Out>
void append_string(Out& out, std::string_view text) {
    // The escape scan would let invalid bytes through unchanged, so one bad byte sends the whole
    // string to dump_compact, whose result already has its quotes.
    if (is_valid_utf8(text)) {
        append_valid_string(out, text);
        return;
    }
    // Rare: the tree writer's own replacement of invalid bytes, for the very same bytes.
    const std::string replaced = dump_compact(Json(std::string(text)));
    out.append(replaced.data(), replaced.size());
}

template <typename Out>
void append_value(Out& out, const Json& value) {
    if (value.is_string()) {
        append_string(out, value.get_ref<const std::string&>());
        return;
    }
    const std::string text = dump_compact(value);
    out.append(text.data(), text.size());
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    append_string(out, text);
}
void append_json_string(JsonText& out, std::string_view text) {
    append_string(out, text);
}
void append_json_value(std::string& out, const Json& value) {
    append_value(out, value);
}
void append_json_value(JsonText& out, const Json& value) {
    append_value(out, value);
}

JsonWriter& JsonWriter::begin_object() {
    separate();
    m_out.push_back('{');
    m_need_comma = false;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    m_out.push_back('}');
    // The closed object is now an item of its parent, so what follows needs a comma: `[{},1]`. No
    // separate() comes before the brace, or a last member would leave a trailing comma.
    m_need_comma = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    separate();
    m_out.push_back('[');
    m_need_comma = false;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    m_out.push_back(']');
    m_need_comma = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    append_string(m_out, name);
    m_out.push_back(':');
    // The value after the colon must not get a comma; the one between members is written by the
    // next key.
    m_need_comma = false;
    return *this;
}

JsonWriter& JsonWriter::written_key(std::string_view written) {
    separate();
    // Copied as it stands, so it must already hold the quotes, escapes and colon.
    m_out.append(written);
    m_need_comma = false;
    return *this;
}

std::string JsonWriter::key_text(std::string_view name) {
    std::string text;
    append_string(text, name);
    text.push_back(':');
    return text;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    separate();
    append_string(m_out, text);
    m_need_comma = true;
    return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

JsonWriter& JsonWriter::integer(int64_t v) {
    separate();
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    m_out.append(digits, static_cast<size_t>(end - digits));
    m_need_comma = true;
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t v) {
    separate();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    m_out.append(digits, static_cast<size_t>(end - digits));
    m_need_comma = true;
    return *this;
}

JsonWriter& JsonWriter::real(double v) {
    // Tested before separate(), since null() writes its own comma.
    if (!std::isfinite(v)) return null();
    separate();
    // The tree writer's own shortest round-trip form ("2.5", "1e+20", "100.0").
    char digits[64];
    char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, v);
    m_out.append(digits, static_cast<size_t>(end - digits));
    m_need_comma = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    separate();
    if (v) {
        m_out.append("true", 4);
    } else {
        m_out.append("false", 5);
    }
    m_need_comma = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    m_out.append("null", 4);
    m_need_comma = true;
    return *this;
}

JsonWriter& JsonWriter::value(const Json& v) {
    separate();
    append_value(m_out, v);
    m_need_comma = true;
    return *this;
}

void ReplyValue::append_to(std::string& out) const {
    if (is_text()) {
        out.append(text.view());
        return;
    }
    out += dump_compact(value);
}

Json ReplyValue::to_json() const {
    if (!is_text()) return value;
    // Text that parse_json refuses, such as nesting deeper than kMaxJsonDepth, comes back as null.
    auto parsed = parse_json(text.view());
    return parsed.has_value() ? std::move(parsed).value() : Json();
}

}  // namespace vashel
