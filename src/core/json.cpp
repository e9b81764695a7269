/*
 * Parses JSON text, looks for repeated keys, writes values as text and reads typed values out of
 * them. Both functions that take text first scan it for excessive nesting, so the library's parser
 * never starts on text beyond the limit. The typed readers do not convert between JSON types: a
 * mismatch becomes an error text built by json_type_message, and numbers are also checked against
 * the caller's bounds. Failures of parsing and reading come back as Expected values, not
 * exceptions.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <set>
#include <vector>

namespace vashel {

namespace {

// The position of the first bracket that opens more than kMaxJsonDepth arrays and objects, in
// the "at line {}, column {}" form of the parser's own messages; nothing when there is none.
std::optional<std::string> too_deep_at(std::string_view text) {
    // Counts open brackets without matching their kinds; malformed text such as "[}" is left for
    // the parser to reject.
    std::size_t depth = 0;
    std::size_t line = 1;
    // Columns count bytes, not characters. A newline resets the count to 0, so the first byte
    // after it is column 1.
    std::size_t column = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        }
        if (in_string) {
            // The byte after a backslash is skipped whatever it is, so an escaped quote does not
            // end the string, while the quote after a doubled backslash does.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return fmt::format("at line {}, column {}", line, column);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for a depth above 0 keeps a stray closing bracket from wrapping the
            // unsigned counter.
            --depth;
        }
    }
    return std::nullopt;
}

// Walks the parser's events, keeping the keys seen in each open object.
class RepeatedKeyFinder {
  public:
    // An empty member checks the keys of every object. Otherwise only objects inside that member
    // of the top-level object are checked, at whatever depth, and the top-level keys themselves
    // are not. The view is kept, so its text must outlive the finder.
    explicit RepeatedKeyFinder(std::string_view member) : m_member(member) {}

    std::optional<std::string> found() const { return m_found; }

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(Json::number_integer_t) { return value(); }
    bool number_unsigned(Json::number_unsigned_t) { return value(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
    bool string(Json::string_t&) { return value(); }
    bool binary(Json::binary_t&) { return value(); }
    bool start_object(std::size_t) {
        m_levels.push_back(Level{in_scope(), {}});
        return true;
    }
    bool start_array(std::size_t) {
        // Arrays have no keys but still need a level: it balances the pop in end(), and it keeps
        // keys of objects inside a top-level array from being taken for top-level ones.
        m_levels.push_back(Level{in_scope(), {}});
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(Json::string_t& key) {
        Level& level = m_levels.back();
        // Must be set before the member's value opens, because in_scope() reads it then. For
        // member "env" and {"env":{"a":1,"a":2}}, the key "env" is stored, the inner object is
        // marked as checked, and the second "a" fails to insert and becomes the result.
        if (m_levels.size() == 1) m_top_key = key;
        if (level.counts && !level.keys.insert(key).second && !m_found) m_found = key;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        // Drops a repeat seen before the syntax error, so malformed text yields no key; returning
        // false stops the parse.
        m_found.reset();
        return false;
    }

  private:
    struct Level {
        bool counts;
        std::set<std::string> keys;
    };

    // Whether keys of an object opened now are checked.
    bool in_scope() const {
        if (m_member.empty()) return true;
        return !m_levels.empty() && m_top_key == m_member;
    }
    bool value() { return true; }
    bool end() {
        m_levels.pop_back();
        return true;
    }

    std::string_view m_member;
    std::string m_top_key;
    std::vector<Level> m_levels;
    std::optional<std::string> m_found;
};

}  // namespace

std::optional<std::string> first_repeated_key(std::string_view text, std::string_view member) {
    // No result therefore does not mean that the text is valid: text nested too deeply or
    // malformed gives the same answer.
    if (too_deep_at(text)) return std::nullopt;
    RepeatedKeyFinder finder(member);
    try {
        Json::sax_parse(text.begin(), text.end(), &finder);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return finder.found();
}

Expected<Json> parse_json(std::string_view text) {
    if (auto where = too_deep_at(text)) {
        return unexpected(
            fmt::format("parse error {}: nesting deeper than {} levels", *where, kMaxJsonDepth));
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.N] " prefix; keep its description.
        if (auto pos = what.find("] ");
            what.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) {
            what.erase(0, pos + 2);
        }
        return unexpected(what);
    } catch (const std::exception& e) {
        return unexpected(e.what());
    }
}

std::string dump_compact(const Json& value) {
    // Indent -1 puts everything on one line. Invalid UTF-8 in a string is replaced by U+FFFD,
    // where the library's default handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Sorts at every level by recursion; arrays keep their order, since it is part of their value.
Json sorted_copy(const Json& value) {
    if (value.is_object()) {
        // Pointers into value avoid copying whole subtrees just to sort them; value stays
        // unchanged while they are in use.
        std::vector<std::pair<std::string, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            members.emplace_back(it.key(), &it.value());
        }
        // Plain string comparison: "B" sorts before "a", and "a10" before "a2".
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        Json out = Json::object();
        for (const auto& [key, member] : members)
            out[key] = sorted_copy(*member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value)
            out.push_back(sorted_copy(item));
        return out;
    }
    return value;
}

std::string dump_sorted(const Json& value, int indent) {
    return sorted_copy(value).dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Scalars are shown with their value, arrays and objects by kind only, so a large container does
// not swell the message.
std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string:
            // dump adds the quotes and escapes, so a line break in the string cannot break up the
            // message.
            return fmt::format("string {}",
                               value.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// For the value true and "a string" this gives: invalid type: boolean `true`, expected a string.
std::string json_type_message(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Expected<std::string> json_read_string(const Json& value) {
    if (!value.is_string()) return unexpected(json_type_message(value, "a string"));
    return value.get<std::string>();
}

Expected<bool> json_read_bool(const Json& value) {
    if (!value.is_boolean()) return unexpected(json_type_message(value, "a boolean"));
    return value.get<bool>();
}

Expected<uint64_t> json_read_unsigned(const Json& value, uint64_t max, std::string_view expected) {
    // Tested first because is_number_integer() is also true for unsigned values, and reading a
    // large one as int64_t would turn it negative. A float is refused even when it is whole, such
    // as 3.0.
    if (value.is_number_unsigned()) {
        uint64_t n = value.get<uint64_t>();
        if (n > max) {
            return unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        }
        return n;
    }
    if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        // The sign is tested before the cast; -1 would otherwise become the largest uint64_t and
        // pass a maximum of that size.
        if (n < 0 || static_cast<uint64_t>(n) > max) {
            return unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        }
        return static_cast<uint64_t>(n);
    }
    return unexpected(json_type_message(value, expected));
}

Expected<int64_t> json_read_signed(const Json& value, int64_t min, int64_t max,
                                   std::string_view expected) {
    if (value.is_number_unsigned()) {
        uint64_t n = value.get<uint64_t>();
        // Compared as unsigned, so 9223372036854775808, one more than int64_t can hold, is refused
        // before the cast below.
        if (n > static_cast<uint64_t>(max)) {
            return unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        }
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        if (n < min || n > max) {
            return unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        }
        return n;
    }
    return unexpected(json_type_message(value, expected));
}

// All or nothing: ["a", 1] fails with the message for the integer `1` and drops the "a" already
// read. An empty array gives an empty list.
Expected<std::vector<std::string>> json_read_string_list(const Json& value) {
    if (!value.is_array()) return unexpected(json_type_message(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        // The macro expands to several statements, including a return from this function, so it
        // needs a braced block around it.
        VASHEL_ASSIGN_OR_RETURN(std::string text, json_read_string(item));
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace vashel
