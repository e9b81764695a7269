// UTF-8 helpers: strict validation, lossy decoding and the streaming chunk decoder used by
// terminal output readers. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vashel {

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal invalid subpart with one U+FFFD (the Unicode "substitution of maximal
// subparts" practice), leaving valid text untouched.
std::string utf8_lossy(std::string_view bytes);

// Joins `pending` and `incoming`; an incomplete sequence at the very end (a lead byte found among
// the last four bytes, skipping continuation bytes, whose sequence runs past the end) is kept in
// `pending` for the next call; the rest is decoded lossily.
std::string decode_utf8_chunk(std::vector<uint8_t>& pending, std::string_view incoming);

// Appends the UTF-8 encoding of `cp` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

// Decodes valid UTF-8 into code points; invalid input yields U+FFFD per maximal subpart.
std::u32string utf8_to_u32(std::string_view bytes);

}  // namespace vashel
