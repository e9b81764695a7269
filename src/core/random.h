// Bytes from the kernel's random source (getrandom(2)), for keys, salts and generated passwords
// that need no cipher library. Any thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/expected.h"

namespace vashel {

// Fills `out` whole; fails only when the system's random source fails.
Status fill_random(std::span<uint8_t> out);

}  // namespace vashel
