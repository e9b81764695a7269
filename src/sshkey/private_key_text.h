// Repairs pasted private-key text before an SSH library reads it: an armoured key run together on
// one line, or whose body stands on one long line between its marker lines, is rebuilt into its
// usual layout (body lines of 70 characters for OpenSSH keys, 64 for PEM), CRLF becomes LF,
// trailing blanks go and the text ends with one line feed. Pure function, callable from any thread;
// never fails.
#pragma once

#include <string>
#include <string_view>

namespace vashel {

std::string normalize_private_key(std::string_view key_text);

}  // namespace vashel
