// What a terminal tab shows about its session, driven by the session's status and exit events.

import type { FingerprintEvent, SshConnectionInput, TerminalStatusEvent } from "./types";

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
  // Without a passphrase libssh2 may not say that one is missing: an encrypted PEM key read with
  // none gives "Unable to extract public key from private key file: Unsupported private key file
  // format".
  return securityType === "key" && /passphrase|unable to extract public key from private key file/i.test(error ?? "");
}

// An SFTP connect refused for an untrusted or changed host key names the presented key; the page
// asks as a terminal does and, once the user trusts it, connects again.
const HOST_KEY_REFUSAL =
  /^host key for (.+):(\d+) (is not trusted|has changed) \(fingerprint ([A-Za-z0-9+/]{43}=); (no key stored|a different key is stored)\)$/;

export function hostKeyRefusal(error: string | null | undefined): FingerprintEvent | null {
  const m = HOST_KEY_REFUSAL.exec(error ?? "");
  if (!m) return null;
  const isChanged = m[3] === "has changed";
  if (isChanged !== (m[5] === "a different key is stored")) return null;
  const port = Number(m[2]);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  return { host: m[1], port, fingerprint: m[4], isChanged, keyType: null };
}
