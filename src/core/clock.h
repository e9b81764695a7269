// The wall clock as milliseconds since the Unix epoch. Tests may replace the source; the
// replacement is process-wide and must be set before other threads read the clock.
#pragma once

#include <cstdint>
#include <functional>

namespace vashel {

uint64_t now_unix_ms();

// Replaces the source of now_unix_ms(); an empty function restores the system clock.
void set_clock_for_tests(std::function<uint64_t()> source);

}  // namespace vashel
