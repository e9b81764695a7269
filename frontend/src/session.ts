// What a terminal tab shows about its session, driven by the session's status and exit events.

import type { TerminalStatusEvent } from "./types";

export type SessionPhase = "starting" | "connecting" | "ready" | "error" | "ended";

export interface SessionState {
  phase: SessionPhase;
  message: string | null;
}

export function afterStatus(state: SessionState, e: TerminalStatusEvent): SessionState {
  switch (e.status) {
    case "ready":
      return state.phase === "ended" || state.phase === "error" ? state : { phase: "ready", message: null };
    case "connecting":
      return { phase: "connecting", message: e.message };
    case "canceled":
      return { phase: "ended", message: "Connection canceled." };
    case "error":
      // A refused host key sends its sentence for the user first and the bare reason after
      // it: the first error stays.
      return state.phase === "error" ? state : { phase: "error", message: e.message };
    default:
      return { ...state, message: e.message };
  }
}

// The session's end keeps an error that explains it.
export function afterExit(state: SessionState): SessionState {
  return state.phase === "error" ? state : { phase: "ended", message: null };
}
