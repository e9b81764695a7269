// What a terminal tab shows about its session, driven by the session's status and exit events.

import type { SshConnectionInput, TerminalStatusEvent } from "./types";

export type SessionPhase = "starting" | "connecting" | "ready" | "error" | "ended";

export interface SessionState {
  phase: SessionPhase;
  message: string | null;
}

// What the SSH worker says when the server ends the session, as after `exit` in the shell.
export const REMOTE_CLOSED = "Connection closed by remote host.";

export function afterStatus(state: SessionState, e: TerminalStatusEvent): SessionState {
  switch (e.status) {
    case "ready":
      return state.phase === "ended" || state.phase === "error" ? state : { phase: "ready", message: null };
    case "connecting":
      return { phase: "connecting", message: e.message };
    case "canceled":
      return { phase: "ended", message: "Connection canceled." };
    case "error":
      // The shell's own end is no failure.
      if (e.message === REMOTE_CLOSED && state.phase === "ready") return { phase: "ended", message: e.message };
      // A refused host key sends its sentence for the user first and the bare reason after
      // it: the first error stays.
      return state.phase === "error" ? state : { phase: "error", message: e.message };
    default:
      return { ...state, message: e.message };
  }
}

// The session's end keeps an error or an end that explains it.
export function afterExit(state: SessionState): SessionState {
  return state.phase === "error" || state.phase === "ended" ? state : { phase: "ended", message: null };
}

// A key login that failed for want of the key's passphrase (or with a wrong one) is asked again
// with one; other failures are not.
export function wantsPassphrase(state: SessionState, connection: SshConnectionInput | null): boolean {
  return state.phase === "error" && keyWantsPassphrase(connection?.securityType, state.message);
}

// Whether a failure of a key login (terminal or tunnel) is about the key's passphrase.
export function keyWantsPassphrase(securityType: string | null | undefined, error: string | null | undefined): boolean {
  return securityType === "key" && /passphrase/i.test(error ?? "");
}
