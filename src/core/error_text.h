// Error-text helpers: operating-system failures as "{strerror text} (os error {n})".
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <system_error>

namespace vashel {

// "{message} (os error {n})", the message being the system's description of errno `code`.
std::string os_error_text(int code);

// os_error_text for the current errno.
std::string last_os_error_text();

// The same form for a std::error_code of the system category; other categories give message().
std::string error_code_text(const std::error_code& ec);

}  // namespace vashel
