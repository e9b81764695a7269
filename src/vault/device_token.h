// The account's device token: plain text in ~/.vashel/device-token (device_token_path()), kept
// owner-only. The token is a secret: it never reaches a log line or an error text. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace vashel {

// The trimmed content; nothing for a missing or blank file.
// Error: "failed to read device token: {}".
Expected<std::optional<std::string>> read_account_token();

// Creates ~/.vashel (0700) when missing, opens the file without following a link, narrows it
// to 0600 and only then writes the token exactly as given.
// Errors: "failed to create .vashel dir: {}", "failed to write device token: {}".
Status write_account_token(std::string_view token);

// A missing file counts as removed. Error: "failed to delete device token: {}".
Status delete_account_token();

// The account console's web address: VASHEL_CONSOLE when it is set to valid UTF-8 (even empty),
// else the address configured for the build (VASHEL_ACCOUNT_CONSOLE_URL).
std::string account_console_address();

}  // namespace vashel
