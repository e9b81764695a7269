/*
 * Connects the MCP server controls and the per-tool settings installers to the command table:
 * control commands answer with the server status as JSON, installers with null, and failures pass
 * through as errors.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "mcp/mcp.h"

namespace vashel {

namespace {

// Builds one command body per tool. The tool is captured by value because the body outlives this
// call inside the table.
auto installer(McpTool tool) {
    return [tool](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto exe_path, args.text("exePath"));
        VASHEL_TRY(install_mcp_settings(tool, exe_path));
        return Json();
    };
}

// Shared by start, stop and status, so a successful start or stop answers in the same form as a
// status query.
Expected<Json> status_reply(Expected<McpStatus> status) {
    VASHEL_ASSIGN_OR_RETURN(McpStatus value, std::move(status));
    return mcp_status_json(value);
}

}  // namespace

void register_mcp_commands(CommandTable& table) {
    table.set_body("mcp_server_start", [](const CommandArgs&) -> Expected<Json> {
        return status_reply(mcp_server_start());
    });
    table.set_body("mcp_server_stop", [](const CommandArgs&) -> Expected<Json> {
        return status_reply(mcp_server_stop());
    });
    table.set_body("mcp_server_status", [](const CommandArgs&) -> Expected<Json> {
        return status_reply(mcp_server_status());
    });
    table.set_body("install_mcp_claude", installer(McpTool::Claude));
    table.set_body("install_mcp_cursor", installer(McpTool::Cursor));
    table.set_body("install_mcp_opencode", installer(McpTool::Opencode));
    table.set_body("install_mcp_codex", installer(McpTool::Codex));
}

}  // namespace vashel
