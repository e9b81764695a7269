import { describe, expect, it } from "vitest";
import { afterExit, afterStatus, keyWantsPassphrase, wantsPassphrase, type SessionState } from "./session";
import type { SshConnectionInput } from "./types";

const run = (events: Array<[string, string | null] | "exit">): SessionState =>
  events.reduce<SessionState>(
    (s, e) => (e === "exit" ? afterExit(s) : afterStatus(s, { status: e[0], message: e[1] })),
    { phase: "starting", message: null },
  );

describe("session state", () => {
  it.each<[string, Array<[string, string | null] | "exit">, SessionState]>([
    ["a connect that succeeds", [["connecting", null], ["ready", null]], { phase: "ready", message: null }],
    [
      "a refused host key keeps the user-facing sentence",
      [
        ["connecting", null],
        ["error", "Connection canceled: host key not trusted."],
        ["error", "host key not trusted"],
      ],
      { phase: "error", message: "Connection canceled: host key not trusted." },
    ],
    ["a canceled connect", [["connecting", null], ["canceled", null]], { phase: "ended", message: "Connection canceled." }],
    ["a session that ends", [["connecting", null], ["ready", null], "exit"], { phase: "ended", message: null }],
    [
      "an exit after an error",
      [["error", "Authentication failed. Check your username and password."], "exit"],
      { phase: "error", message: "Authentication failed. Check your username and password." },
    ],
    ["a late ready after the end", [["ready", null], "exit", ["ready", null]], { phase: "ended", message: null }],
    [
      "an exit typed in the remote shell",
      [["connecting", null], ["ready", null], ["error", "Connection closed by remote host."], "exit"],
      { phase: "ended", message: "Connection closed by remote host." },
    ],
    [
      "a connection lost",
      [["ready", null], ["error", "Connection lost (keepalive timeout)."], "exit"],
      { phase: "error", message: "Connection lost (keepalive timeout)." },
    ],
  ])("%s", (_name, events, expected) => {
    expect(run(events)).toEqual(expected);
  });
});

describe("wantsPassphrase", () => {
  const key: SshConnectionInput = { host: "h", port: 22, user: "u", securityType: "key", keyPath: "~/.ssh/id_ed25519" };
  const password: SshConnectionInput = { ...key, securityType: "password" };
  const libssh2 =
    "key authentication failed: Key auth failed: Unable to extract public key from private key file: Wrong passphrase or invalid/unrecognized private key file format";
  it.each<[string, SessionState, SshConnectionInput | null, boolean]>([
    ["a key without its passphrase", { phase: "error", message: libssh2 }, key, true],
    ["a wrong passphrase", { phase: "error", message: "key authentication failed: incorrect passphrase supplied or damaged key" }, key, true],
    ["a refused key", { phase: "error", message: "key authentication failed: Key auth failed: Username/PublicKey combination invalid" }, key, false],
    ["a password login", { phase: "error", message: libssh2 }, password, false],
    ["a local shell", { phase: "error", message: libssh2 }, null, false],
    ["a running session", { phase: "ready", message: libssh2 }, key, false],
  ])("%s: %s", (_what, state, connection, asks) => {
    expect(wantsPassphrase(state, connection)).toBe(asks);
  });
});

describe("keyWantsPassphrase", () => {
  it.each([
    ["key", "failed to parse private key: passphrase is empty", true],
    ["key", "key authentication failed: Key auth failed: Username/PublicKey combination invalid", false],
    ["password", "Wrong passphrase or invalid/unrecognized private key file format", false],
    [undefined, "passphrase", false],
    ["key", null, false],
  ] as const)("a %s login failing with %j: %s", (type, error, asks) => {
    expect(keyWantsPassphrase(type, error)).toBe(asks);
  });
});
