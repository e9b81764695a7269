// Unicode text helpers on UTF-8 strings: full lower-casing (ICU, root locale) and trimming of
// the White_Space property. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vashel {

std::string unicode_lower(std::string_view text);

bool is_unicode_white_space(char32_t cp);

// Removes leading and trailing White_Space code points.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

}  // namespace vashel
