// The two MCP tools and the line framing both transports follow. Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"
#include "mcp/reply_buffer.h"

namespace vashel {

struct RunCommandArgs {
    std::string session_id;
    std::string command;
    std::optional<std::string> stdin_text;  // never logged
    std::optional<uint64_t> timeout_ms;
};

// The object form (other keys ignored) or the array form (2 to 4 values in field order); the
// error is the decoder's description.
Expected<RunCommandArgs> decode_run_command_args(const Json& arguments);

// 30000 when absent, at most 300000, at least 1.
uint64_t effective_timeout_ms(std::optional<uint64_t> timeout_ms);

// The command for audit details: at most 200 characters, else its first 200 and "…".
std::string command_preview(std::string_view command);

// The compact JSON array of ConnSummary records of open SSH terminals, the active-sessions file
// and the saved connections open to headless use; writes its audit event.
std::string list_open_connections();

// RunCommandOut as compact JSON, escaped as the body of the JSON string that carries it in the
// tool result (the text's quotes left out), or the failure text.
Expected<ReplyBuffer> run_command(const RunCommandArgs& args);

}  // namespace vashel
