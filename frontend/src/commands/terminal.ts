// Terminal sessions (local shells and SSH) by the page's session id, and their events.

import { invoke, listenAll, type Unlisten } from "../bridge";
import type { FingerprintEvent, ShellProfile, SshConnectionInput, TerminalStatusEvent } from "../types";

export interface TerminalCreateArgs {
  sessionId: string;
  // Null starts a local shell.
  connection: SshConnectionInput | null;
  cols: number;
  rows: number;
  cwd: string | null;
}

export interface TerminalEventHandlers {
  output(text: string): void;
  exit(): void;
  status(event: TerminalStatusEvent): void;
  fingerprint(event: FingerprintEvent): void;
  osDetected(text: string): void;
}

export const terminalCommands = {
  create: (args: TerminalCreateArgs) => invoke<void>("terminal_create", { ...args }),
  input: (sessionId: string, data: string) => invoke<void>("terminal_input", { sessionId, data }),
  resize: (sessionId: string, cols: number, rows: number) =>
    invoke<void>("terminal_resize", { sessionId, cols, rows }),
  setFlowControl: (sessionId: string, blocked: boolean) =>
    invoke<void>("terminal_set_flow_control", { sessionId, blocked }),
  close: (sessionId: string) => invoke<void>("terminal_close", { sessionId }),
  localShells: () => invoke<ShellProfile[]>("get_local_shells"),
  // Payloads that are not of the expected shape are dropped here.
  listen: (sessionId: string, h: TerminalEventHandlers): Promise<Unlisten> =>
    listenAll([
      [`terminal-output:${sessionId}`, (text: unknown) => typeof text === "string" && h.output(text)],
      [`terminal-exit:${sessionId}`, () => h.exit()],
      [
        `terminal-status:${sessionId}`,
        (e: TerminalStatusEvent) => e && typeof e.status === "string" && h.status(e),
      ],
      [`terminal-fingerprint:${sessionId}`, (e: FingerprintEvent) => h.fingerprint(e)],
      [`terminal-os-detected:${sessionId}`, (t: unknown) => typeof t === "string" && h.osDetected(t)],
    ]),
};
