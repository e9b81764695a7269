/*
 * Reads settings JSON into a tree that keeps each number as the exact text it was written with,
 * and writes such a tree back indented by two spaces per level. Numbers are first copied out and
 * overwritten with placeholders, the shared reader judges the altered text, and a second pass
 * builds the tree and puts the number texts back. This relies on both passes meeting the numbers
 * in the same order. A key repeated within one object is a fault of its own.
 */
#include "mcp/internal/settings_json.h"

#include <fmt/format.h>

#include "core/json.h"

namespace vashel {

namespace {

// A number as JSON writes it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view n) {
    size_t i = 0;
    // Moves past a run of digits and tells whether there was at least one, which is what refuses
    // `-`, `1.` and `1e`.
    auto digits = [&] {
        const size_t start = i;
        while (i < n.size() && n[i] >= '0' && n[i] <= '9')
            ++i;
        return i > start;
    };
    if (i < n.size() && n[i] == '-') ++i;
    // A leading zero stands alone: for `012` the scan stops at the 1 and the final check refuses
    // it.
    if (i < n.size() && n[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < n.size() && n[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
        ++i;
        if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // Anything left over makes it malformed, such as the `-2` in `1-2`.
    return i == n.size();
}

// The text with every number replaced by a 0 padded with spaces to the same length, so that
// the reader neither rounds nor refuses one (1e400) and faults keep their line and column;
// the numbers' texts go to `numbers`, in document order. Malformed numbers stay for the reader
// to refuse.
std::string with_placeholder_numbers(std::string_view text, std::vector<std::string>& numbers) {
    std::string out(text);
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            // Digits inside strings must stay as they are, so strings are skipped whole. A
            // backslash also skips the character after it, so an escaped quote does not end the
            // string. An unterminated string runs to the end of the text and is left for the
            // reader.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t start = i;
            // Takes every character that could belong to a number, so `1-2` is judged as one
            // malformed piece and not as two numbers.
            while (i < text.size() &&
                   std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos) {
                ++i;
            }
            const std::string_view number = text.substr(start, i - start);
            if (!is_json_number(number)) continue;
            numbers.emplace_back(number);
            // For example, `-12.5` turns into a 0 and four spaces.
            out[start] = '0';
            for (size_t k = start + 1; k < i; ++k)
                out[k] = ' ';
            continue;
        }
        ++i;
    }
    return out;
}

// Builds the tree from the reader's events; numbers take their texts from the list, in order.
class SettingsBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The list must come from the same text that is then parsed, since texts are matched to
    // numbers by position alone.
    explicit SettingsBuilder(std::vector<std::string> numbers) : m_numbers(std::move(numbers)) {}

    bool null() { return add(SettingsValue{}); }
    bool boolean(bool value) {
        SettingsValue v;
        v.kind = SettingsValue::Kind::Boolean;
        v.text = value ? "true" : "false";
        return add(std::move(v));
    }
    // The values passed to these three are those of the placeholders, so they are ignored.
    bool number_integer(number_integer_t) { return number(); }
    bool number_unsigned(number_unsigned_t) { return number(); }
    bool number_float(number_float_t, const string_t&) { return number(); }
    // The reader hands over a string it no longer needs, so it can be moved from.
    bool string(string_t& value) {
        SettingsValue v;
        v.kind = SettingsValue::Kind::String;
        v.text = std::move(value);
        return add(std::move(v));
    }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) {
        SettingsValue v;
        v.kind = SettingsValue::Kind::Object;
        return open(std::move(v));
    }
    // Comes before the member's value. The check looks only at the innermost open object, so the
    // same name at another depth is fine. In {"a":1,"a":2} the second `a` is recorded and
    // returning false stops the parse.
    bool key(string_t& name) {
        Frame& frame = m_stack.back();
        if (frame.value.members.count(name) != 0) {
            m_duplicate = name;
            return false;
        }
        // Waits here until add() uses it. If the value is itself an object or array, the key stays
        // in this frame until that one is closed.
        frame.key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        SettingsValue v;
        v.kind = SettingsValue::Kind::Array;
        return open(std::move(v));
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    const std::optional<std::string>& duplicate() const { return m_duplicate; }
    SettingsValue take_root() { return std::move(m_root); }

  private:
    // One for each object or array still open, with the innermost at the back.
    struct Frame {
        SettingsValue value;
        std::string key;  // of the member being read, in an object
    };

    bool number() {
        // Running out of texts stops the parse rather than making up a value.
        if (m_next >= m_numbers.size()) return false;
        SettingsValue v;
        v.kind = SettingsValue::Kind::Number;
        v.text = std::move(m_numbers[m_next++]);
        return add(std::move(v));
    }
    // With nothing open the value is the root; otherwise it goes into the innermost container,
    // under the pending key if that is an object.
    bool add(SettingsValue value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return true;
        }
        Frame& frame = m_stack.back();
        if (frame.value.kind == SettingsValue::Kind::Array) {
            frame.value.elements.push_back(std::move(value));
        } else {
            frame.value.members.emplace(std::move(frame.key), std::move(value));
        }
        return true;
    }
    bool open(SettingsValue value) {
        m_stack.push_back(Frame{std::move(value), {}});
        return true;
    }
    bool close() {
        // The finished container is taken out before its frame goes, so that add() then sees the
        // parent at the back, or an empty stack for the root.
        SettingsValue value = std::move(m_stack.back().value);
        m_stack.pop_back();
        return add(std::move(value));
    }

    std::vector<std::string> m_numbers;
    size_t m_next = 0;
    std::vector<Frame> m_stack;
    SettingsValue m_root;
    std::optional<std::string> m_duplicate;
};

void append_string(std::string& out, const std::string& text) {
    // Stays on one line and leaves non-ASCII characters unescaped. Invalid UTF-8 is replaced,
    // where the default handler would throw.
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Expects the caller to have written the indent of the first line. `depth` is the level of the
// closing bracket and the contents go one deeper: at depth 1 they get four spaces and the bracket
// two.
void append_pretty(std::string& out, const SettingsValue& value, int depth) {
    const auto indent = [&out](int level) { out.append(static_cast<size_t>(level) * 2, ' '); };
    switch (value.kind) {
        case SettingsValue::Kind::Null: out += "null"; return;
        case SettingsValue::Kind::Boolean:
        // Written exactly as read, so 1e400 or 1.10 comes back unchanged.
        case SettingsValue::Kind::Number: out += value.text; return;
        case SettingsValue::Kind::String: append_string(out, value.text); return;
        case SettingsValue::Kind::Array: {
            if (value.elements.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (size_t i = 0; i < value.elements.size(); ++i) {
                if (i > 0) out += ",\n";
                indent(depth + 1);
                append_pretty(out, value.elements[i], depth + 1);
            }
            out += "\n";
            indent(depth);
            out += "]";
            return;
        }
        case SettingsValue::Kind::Object: {
            if (value.members.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& [key, member] : value.members) {
                if (!first) out += ",\n";
                first = false;
                indent(depth + 1);
                append_string(out, key);
                out += ": ";
                append_pretty(out, member, depth + 1);
            }
            out += "\n";
            indent(depth);
            out += "}";
            return;
        }
    }
}

}  // namespace

SettingsRead parse_settings_json(std::string_view text) {
    SettingsRead out;
    std::vector<std::string> numbers;
    const std::string plain = with_placeholder_numbers(text, numbers);
    // The shared reader judges validity (and depth), so faults read as everywhere else.
    if (auto valid = parse_json(plain); !valid.has_value()) {
        out.fault = SettingsFault::Syntax;
        out.fault_text = valid.error();
        return out;
    }
    SettingsBuilder builder(std::move(numbers));
    const bool read = Json::sax_parse(plain, &builder);
    // Looked at before `read`, because a duplicate key also makes the parse return false and would
    // otherwise be reported as a syntax fault.
    if (builder.duplicate()) {
        out.fault = SettingsFault::DuplicateKey;
        out.fault_text = fmt::format("duplicate key `{}`", *builder.duplicate());
        return out;
    }
    if (!read) {
        out.fault = SettingsFault::Syntax;
        out.fault_text = "the JSON text could not be read";
        return out;
    }
    out.value = builder.take_root();
    return out;
}

std::string settings_json_pretty(const SettingsValue& value) {
    std::string out;
    append_pretty(out, value, 0);
    return out;
}

}  // namespace vashel
