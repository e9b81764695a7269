import { describe, expect, it } from "vitest";
import { afterExit, afterStatus, hostKeyRefusal, keyWantsPassphrase, wantsPassphrase, type SessionState } from "./session";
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
    ["key", "Key auth failed: [Session(-16)] Unable to extract public key from private key file: Unsupported private key file format", true],
    ["key", "key authentication failed: Key auth failed: Username/PublicKey combination invalid", false],
    ["password", "Wrong passphrase or invalid/unrecognized private key file format", false],
    [undefined, "passphrase", false],
    ["key", null, false],
  ] as const)("a %s login failing with %j: %s", (type, error, asks) => {
    expect(keyWantsPassphrase(type, error)).toBe(asks);
  });
});

describe("hostKeyRefusal", () => {
  const fp = "n2bVq0VWk8mY5l0nYv7ZkG3z4x3fZt0yqz1vQ9a8b7c=";
  it.each([
    [`host key for 127.0.0.1:2222 is not trusted (fingerprint ${fp}; no key stored)`, { host: "127.0.0.1", port: 2222, isChanged: false }],
    [`host key for example.org:22 has changed (fingerprint ${fp}; a different key is stored)`, { host: "example.org", port: 22, isChanged: true }],
    [`host key for ::1:22 is not trusted (fingerprint ${fp}; no key stored)`, { host: "::1", port: 22, isChanged: false }],
  ])("reads %s", (text, want) => {
    expect(hostKeyRefusal(text)).toEqual({ ...want, fingerprint: fp, keyType: null });
  });

  it.each([
    ["another failure", "Authentication failed"],
    ["a short fingerprint", "host key for h:22 is not trusted (fingerprint abc=; no key stored)"],
    ["the halves disagree", `host key for h:22 has changed (fingerprint ${fp}; no key stored)`],
    ["a port out of range", `host key for h:70000 is not trusted (fingerprint ${fp}; no key stored)`],
    ["text around it", `x host key for h:22 is not trusted (fingerprint ${fp}; no key stored)`],
    ["nothing", null],
  ])("leaves %s alone", (_what, text) => {
    expect(hostKeyRefusal(text)).toBeNull();
  });
});
