// The one writer of JSON text: values appended exactly as dump_compact writes them (the same
// escapes, number forms and replacement of invalid UTF-8), so that a large reply is written
// straight from its source, without a tree, and passed on unparsed. A JsonText and its writer
// belong to one thread at a time; a finished text is a plain value that may move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vashel {

// Compact JSON text in one buffer that grows in place where it can (realloc), so that a text
// of hundreds of megabytes is never copied while it grows.
class JsonText {
  public:
    JsonText() = default;
    JsonText(JsonText&& other) noexcept;
    JsonText& operator=(JsonText&& other) noexcept;
    // Copies are whole copies; they exist for callers that must hold a copyable function.
    JsonText(const JsonText& other);
    JsonText& operator=(const JsonText& other);
    ~JsonText();

    std::string_view view() const { return {m_data, m_size}; }
    bool empty() const { return m_size == 0; }
    std::size_t size() const { return m_size; }

    void append(const char* bytes, std::size_t n) {
        if (n == 0) return;
        if (m_capacity - m_size < n) grow(n);
        std::memcpy(m_data + m_size, bytes, n);
        m_size += n;
    }
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    void push_back(char c) {
        if (m_size == m_capacity) grow(1);
        m_data[m_size++] = c;
    }
    // Puts `bytes` in front of the text, moving it along in place (for a head known only after
    // the body was written).
    void prepend(std::string_view bytes);
    // Room for at least `n` more bytes without growing again.
    void reserve_more(std::size_t n) {
        if (m_capacity - m_size < n) grow(n);
    }

  private:
    void grow(std::size_t more);

    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// Appends `text` as a JSON string, as dump_compact writes it.
void append_json_string(std::string& out, std::string_view text);
void append_json_string(JsonText& out, std::string_view text);

// Appends `value` as compact JSON, as dump_compact writes it.
void append_json_value(std::string& out, const Json& value);
void append_json_value(JsonText& out, const Json& value);

// Writes one JSON value (objects and arrays nested as the calls open and close them) into a
// JsonText, placing the commas and colons itself. The caller keeps the nesting balanced.
class JsonWriter {
  public:
    explicit JsonWriter(JsonText& out) : m_out(out) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // An object member's name; its value is written next.
    JsonWriter& key(std::string_view name);
    // A name already written by key_text, for names repeated in every row of a listing.
    JsonWriter& written_key(std::string_view written);
    static std::string key_text(std::string_view name);  // `"name":`

    JsonWriter& string(std::string_view text);
    JsonWriter& optional_string(const std::optional<std::string>& text);  // null when absent
    JsonWriter& integer(int64_t v);
    JsonWriter& unsigned_integer(uint64_t v);
    JsonWriter& real(double v);  // not finite: null, as for a tree
    JsonWriter& boolean(bool v);
    JsonWriter& null();
    // A tree, as dump_compact writes it.
    JsonWriter& value(const Json& v);

    JsonText& text() { return m_out; }

  private:
    void separate() {
        if (m_need_comma) m_out.push_back(',');
    }

    JsonText& m_out;
    bool m_need_comma = false;
};

// A command's answer on its way out: a JSON value, or one already written as text (large
// replies), which is passed on as it stands.
struct ReplyValue {
    ReplyValue() = default;
    ReplyValue(Json v) : value(std::move(v)) {}     // NOLINT: every body answers a Json
    ReplyValue(JsonText t) : text(std::move(t)) {}  // NOLINT
    ReplyValue(Json v, JsonText t) : value(std::move(v)), text(std::move(t)) {}

    Json value;     // the answer when `text` is empty
    JsonText text;  // the answer written as compact JSON text; a JSON text is never empty

    bool is_text() const { return !text.empty(); }
    // The compact JSON text of the answer, the same bytes either way.
    void append_to(std::string& out) const;
    // The answer as a tree (the text parsed), for the few readers that look inside.
    Json to_json() const;
};

// Lets a Json be made from an answer (the text parsed): for tests that read a body's answer as
// a tree. The reply path itself never converts.
inline void to_json(Json& out, const ReplyValue& answer) {
    out = answer.to_json();
}

}  // namespace vashel
