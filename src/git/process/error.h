// GitError messages, the classification of a failed git run, and the redaction of credentials
// in URLs. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/expected.h"
#include "git/process/types.h"

namespace vashel {

// The user's message of `error`, with URL credentials redacted.
std::string format_git_error(const GitError& error);

// unexpected(format_git_error(error)), for returning from an Expected function.
Unexpected git_failure(GitError error);

GitError git_command_failed(std::string operation, std::string detail);
GitError git_timeout(std::string operation);

// Success for exit code 0; otherwise Timeout, AuthRequired, HostKeyVerification or
// CommandFailed with `operation`, as the message of that error.
Status classify_git_failure(const GitRunOutput& output, std::string_view operation);

// "scheme://user:secret@host" becomes "scheme://user:***@host", wherever it occurs.
std::string redact_url_credentials(std::string_view text);

}  // namespace vashel
