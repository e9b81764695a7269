// The MCP page: the socket server of this window, and one-click registration of Vashel as
// an MCP server in four AI tools, which then start it headless with --mcp.

import { useEffect, useState } from "react";
import { errorText } from "../bridge";
import { mcpCommands, type McpTool } from "../commands/mcp";
import type { VashelConfig } from "../types";
import { ErrorLine } from "./Modal";
import { usePageShown } from "./PageSlots";

const TOOLS: Array<{ tool: McpTool; name: string; file: string }> = [
  { tool: "claude", name: "Claude Code", file: "~/.claude.json" },
  { tool: "cursor", name: "Cursor (Roo Cline)", file: "~/.config/Cursor/User/globalStorage/rooveterinaryinc.roo-cline/settings/cline_mcp_settings.json" },
  { tool: "opencode", name: "opencode", file: "~/.config/opencode/opencode.json" },
  { tool: "codex", name: "Codex", file: "~/.codex/config.toml" },
];

type Outcome = { ok: true; text: string } | { ok: false; text: string };

export function Mcp(props: { config: VashelConfig }) {
  const [running, setRunning] = useState<boolean | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcomes, setOutcomes] = useState<Partial<Record<McpTool, Outcome>>>({});

  // The page's console line lets the window tests tell what the server answered.
  const report = (text: string) => console.info(`mcp server: ${text}`);

  const apply = async (call: () => Promise<{ running: boolean }>) => {
    setBusy(true);
    try {
      const status = await call();
      setRunning(status.running);
      setStatusError(null);
      report(status.running ? "running" : "stopped");
    } catch (e) {
      setStatusError(errorText(e));
      report(`error: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };

  // The server's state is asked each time the page is shown.
  const shown = usePageShown();
  useEffect(() => {
    if (shown) void apply(mcpCommands.status);
  }, [shown]);

  const install = async (tool: McpTool, file: string) => {
    try {
      const exe = await mcpCommands.executablePath();
      await mcpCommands.install(tool, exe);
      setOutcomes((o) => ({ ...o, [tool]: { ok: true, text: `Written: ${file}` } }));
    } catch (e) {
      setOutcomes((o) => ({ ...o, [tool]: { ok: false, text: errorText(e) } }));
    }
  };

  const headless = props.config.connections.filter((c) => c.allowMcpHeadless === true);

  return (
    <div className="page mcp">
      <h1>MCP server</h1>
      <p>
        AI coding tools can work through Vashel over the Model Context Protocol: they list the SSH tabs open in this
        window and run commands on those hosts, each over a fresh SSH connection made with the tab's connection details.
        Every listing and command is written to the audit log.
      </p>
      <section className="mcp-section">
        <h2>Register with an AI tool</h2>
        <p className="muted">
          Writes an entry named "vashel" into the tool's settings, starting this program with --mcp. Other settings in the file are kept.
        </p>
        <table className="table">
          <tbody>
            {TOOLS.map((t) => {
              const outcome = outcomes[t.tool];
              return (
                <tr key={t.tool}>
                  <td>
                    <button onClick={() => void install(t.tool, t.file)}>Register with {t.name}</button>
                  </td>
                  <td>
                    <div className="mono muted">{t.file}</div>
                    {outcome && <div className={outcome.ok ? "ok" : "error"}>{outcome.text}</div>}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </section>
      <section className="mcp-section">
        <h2>Local socket server</h2>
        <p className="muted">Tools that connect to this window's socket reach the tabs open here. Only processes of your own user are served.</p>
        <div className="mcp-status">
          <button className="primary" disabled={busy || running === true} onClick={() => void apply(mcpCommands.start)}>
            Start
          </button>
          <button disabled={busy || running !== true} onClick={() => void apply(mcpCommands.stop)}>
            Stop
          </button>
          <button disabled={busy} onClick={() => void apply(mcpCommands.status)}>
            Refresh
          </button>
          <span className={`dot ${running ? "ready" : "ended"}`} />
          <span>{running === null ? "Status unknown" : running ? "Running" : "Stopped"}</span>
        </div>
        <ErrorLine text={statusError} />
      </section>
      <section className="mcp-section">
        <h2>Headless use</h2>
        <p className="muted">
          A tool started with --mcp has no open tabs. It may still run commands on a saved connection whose editor has
          "Let AI tools connect to this host on their own (MCP)" switched on.
        </p>
        {headless.length === 0 ? (
          <p>No saved connection allows headless use.</p>
        ) : (
          <ul>
            {headless.map((c) => (
              <li key={c.id}>
                {c.name} <span className="muted">({c.user}@{c.host}:{c.port}, id {c.id})</span>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
