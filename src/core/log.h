// Diagnostic lines on standard error, one per call: "[tag] message". Never pass a secret.
// Callable from any thread; a line is written with one call so lines do not interleave.
#pragma once

#include <string_view>

namespace vashel {

void log_line(std::string_view tag, std::string_view message);

}  // namespace vashel
