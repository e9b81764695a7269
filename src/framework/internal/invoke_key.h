// The per-run invoke key that every bridge call must carry: 16 random bytes as 20 characters
// of Z85 text. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/expected.h"

namespace vashel {

// Z85 (the ZeroMQ base-85 alphabet); the input length must be a multiple of four.
std::string z85_encode(std::span<const uint8_t> bytes);

// Fails when the system's random source fails.
Expected<std::string> make_invoke_key();

}  // namespace vashel
