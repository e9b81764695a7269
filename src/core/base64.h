// Standard base64 (RFC 4648 alphabet, "=" padding) with a strict decoder: padding exactly as the
// encoder writes it, no white space, zero unused bits in the last symbol. The vault's error texts
// carry the decoder's messages. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/expected.h"

namespace vashel {

std::string base64_encode(std::string_view bytes);

// "Invalid symbol {byte}, offset {index}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {index}." or "Invalid padding".
Expected<std::string> base64_decode(std::string_view text);

}  // namespace vashel
