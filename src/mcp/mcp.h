// The MCP server: the JSON-RPC 2.0 dispatch shared by the headless stdio loop and the local-socket
// server, the socket server's control, and the installers of external tools' MCP settings.
// Callable from any thread; a request may block its caller while its command runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/expected.h"
#include "core/json.h"
#include "mcp/reply_buffer.h"

namespace vashel {

// Nothing for a notification (an object without member `id`); a value that is not an object
// gets the -32600 reply; otherwise the response object, whose members are in ascending key order.
std::optional<Json> mcp_handle_request(Json request);

// One reply line with its line feed: a short one as a string, a command's long output in the
// buffer it was written into.
class McpReply {
  public:
    explicit McpReply(std::string text);
    explicit McpReply(ReplyBuffer text);
    std::string_view text() const;

  private:
    std::variant<std::string, ReplyBuffer> m_text;
};

// The framing step of both transports: one input line (the line feed may be left on) trimmed,
// parsed and dispatched. The reply line, or nothing to write; a line that is not JSON gets the
// -32700 reply. The caller checks that the line is UTF-8.
std::optional<McpReply> mcp_reply_line(std::string_view line);

// The local-socket server "\0vashel_mcp", serving clients of this user on their own threads.
struct McpStatus {
    bool running = false;
};
Json mcp_status_json(McpStatus status);
Expected<McpStatus> mcp_server_start();
Expected<McpStatus> mcp_server_stop();
// Not running once the accept thread has ended, even before a stop.
Expected<McpStatus> mcp_server_status();

// Registers `exe_path --mcp` as the server "vashel" in one tool's settings file under the home
// directory; `exe_path` must be this program (the running executable or $APPIMAGE).
enum class McpTool { Claude, Cursor, Opencode, Codex };
Status install_mcp_settings(McpTool tool, std::string_view exe_path);

}  // namespace vashel
