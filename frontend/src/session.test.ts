import { describe, expect, it } from "vitest";
import { afterExit, afterStatus, type SessionState } from "./session";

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
  ])("%s", (_name, events, expected) => {
    expect(run(events)).toEqual(expected);
  });
});
