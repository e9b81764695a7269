// The MCP socket server of this window and the settings of the AI tools that start Vashel
// headless.

import { invoke } from "../bridge";

export interface McpStatus {
  running: boolean;
}

export type McpTool = "claude" | "cursor" | "opencode" | "codex";

export const mcpCommands = {
  start: () => invoke<McpStatus>("mcp_server_start"),
  stop: () => invoke<McpStatus>("mcp_server_stop"),
  status: () => invoke<McpStatus>("mcp_server_status"),
  // The path the tools are told to start; it is the running program's own.
  executablePath: () => invoke<string>("get_executable_path"),
  install: (tool: McpTool, exePath: string) => invoke<void>(`install_mcp_${tool}`, { exePath }),
};
