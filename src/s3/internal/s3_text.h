// Text forms of the S3 diagnostic lines and answers: elapsed times, quoted and optional forms,
// S3 time stamps, strict UTF-8 messages and the redaction of logged bodies. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vashel::s3 {

// "1.5s", "12.034ms", "850µs", "0ns": the largest unit not above the duration, up to nine
// fractional digits without trailing zeros.
std::string format_duration(std::chrono::nanoseconds duration);

// The text in double quotes with backslash escapes for quotes, backslashes and controls.
std::string quoted(std::string_view text);

// None, or Some("...") with the quoted form.
std::string optional_form(const std::optional<std::string>& text);

// Milliseconds since the epoch of "2024-05-01T10:20:30Z", or with a fraction of one to nine digits
// after the seconds ("…:30.123456Z"), cut to whole milliseconds.
std::optional<uint64_t> parse_last_modified(std::string_view text);

// nullopt for valid UTF-8, else the decoder's message: "invalid utf-8 sequence of {} bytes from
// index {}" or "incomplete utf-8 byte sequence from index {}".
std::optional<std::string> utf8_error_message(std::string_view bytes);

// A body for a log line with the elements that echo credentials or signed material replaced
// by "***".
std::string redact_logged_body(std::string_view body);

// Sorts stably by the Unicode lower-cased form, compared byte by byte.
void sort_by_lower_case(std::vector<std::string>& names);

}  // namespace vashel::s3
