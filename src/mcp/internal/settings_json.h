// Another tool's JSON settings, read so that they can be written back with every object's
// members in ascending byte order and a two-space indent while each number keeps the exact text
// it was written with (big integers, -0 and exponents stay as they are). Pure; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vashel {

struct SettingsValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;  // a number's text, a string's value, "true" or "false"
    std::vector<SettingsValue> elements;
    std::map<std::string, SettingsValue> members;
};

enum class SettingsFault { None, Syntax, DuplicateKey };
struct SettingsRead {
    SettingsValue value;
    SettingsFault fault = SettingsFault::None;
    std::string fault_text;  // parse_json's description, or "duplicate key `{key}`"
};
SettingsRead parse_settings_json(std::string_view text);

// Pretty text as dump_sorted(value, 2) writes it, numbers as they were read.
std::string settings_json_pretty(const SettingsValue& value);

}  // namespace vashel
