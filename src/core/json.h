// JSON helpers over nlohmann::ordered_json: records keep their declaration order; generic values
// are written with sorted keys through dump_sorted. The type messages describe a wrongly typed
// value the way every argument and record reader reports it. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace vashel {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused by parse_json: the writers and most
// readers of a value recurse, and nothing we read comes near it.
constexpr std::size_t kMaxJsonDepth = 512;

// Parses exactly one JSON value (trailing white space allowed). The error describes the fault
// with its line and column; nesting deeper than kMaxJsonDepth is such a fault.
Expected<Json> parse_json(std::string_view text);

// The first key that one object of `text` holds twice, at any depth below the top-level member
// `member` (the whole value when `member` is empty); nothing when no object repeats a key or the
// text is not JSON. The parser itself keeps only the last of repeated members.
std::optional<std::string> first_repeated_key(std::string_view text, std::string_view member = {});

// Compact text; invalid UTF-8 inside strings is replaced rather than failing.
std::string dump_compact(const Json& value);

// Compact or pretty (indent > 0) text with the members of every object in ascending byte order.
std::string dump_sorted(const Json& value, int indent = -1);

// A copy with every object's members in ascending byte order.
Json sorted_copy(const Json& value);

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"", "sequence",
// "map": how an unexpected value is named in a type message.
std::string describe_json_value(const Json& value);

// "invalid type: {described value}, expected {expected}".
std::string json_type_message(const Json& value, std::string_view expected);

// Readers of one value of an argument or record field. `expected` names the kind in messages:
// "a string", "a boolean", "u16", "u32", "u64", "i64", "u8", "a sequence".
Expected<std::string> json_read_string(const Json& value);
Expected<bool> json_read_bool(const Json& value);
Expected<uint64_t> json_read_unsigned(const Json& value, uint64_t max, std::string_view expected);
Expected<int64_t> json_read_signed(const Json& value, int64_t min, int64_t max,
                                   std::string_view expected);
Expected<std::vector<std::string>> json_read_string_list(const Json& value);

inline Expected<uint16_t> json_read_u16(const Json& v) {
    VASHEL_ASSIGN_OR_RETURN(uint64_t n, json_read_unsigned(v, UINT16_MAX, "u16"));
    return static_cast<uint16_t>(n);
}
inline Expected<uint32_t> json_read_u32(const Json& v) {
    VASHEL_ASSIGN_OR_RETURN(uint64_t n, json_read_unsigned(v, UINT32_MAX, "u32"));
    return static_cast<uint32_t>(n);
}
inline Expected<uint64_t> json_read_u64(const Json& v) {
    return json_read_unsigned(v, UINT64_MAX, "u64");
}
inline Expected<int64_t> json_read_i64(const Json& v) {
    return json_read_signed(v, INT64_MIN, INT64_MAX, "i64");
}

// Optional fields: absent or null give std::nullopt.
inline Json json_or_null(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json();
}

}  // namespace vashel
