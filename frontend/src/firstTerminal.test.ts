import { describe, expect, it } from "vitest";
import { HeldEvents } from "./firstTerminal";
import type { TerminalEventHandlers } from "./commands/terminal";

function recorder(seen: string[]): TerminalEventHandlers {
  return {
    output: (t) => seen.push(`output ${t}`),
    exit: () => seen.push("exit"),
    status: (e) => seen.push(`status ${e.status}`),
    fingerprint: (e) => seen.push(`fingerprint ${e.host}`),
    osDetected: (t) => seen.push(`os ${t}`),
  };
}

describe("HeldEvents", () => {
  it("hands the held events over in order, then the later ones as they come", () => {
    let pauses = 0;
    const held = new HeldEvents(() => pauses++, 10);
    held.handlers.output("$ ");
    held.handlers.osDetected("debian");
    held.handlers.status({ status: "ready", message: null } as never);
    held.handlers.exit();
    const seen: string[] = [];
    held.attach(recorder(seen));
    expect(seen).toEqual(["output $ ", "os debian", "status ready", "exit"]);
    held.handlers.output("late");
    expect(seen.at(-1)).toBe("output late");
    expect(pauses).toBe(0);
  });

  it("pauses the session once when the held output passes the high watermark, and not after the hand-over", () => {
    let pauses = 0;
    const held = new HeldEvents(() => pauses++, 10);
    held.handlers.output("x".repeat(6));
    expect(pauses).toBe(0);
    held.handlers.output("x".repeat(6));
    held.handlers.output("x".repeat(6));
    expect(pauses).toBe(1);
    const seen: string[] = [];
    held.attach(recorder(seen));
    expect(seen).toHaveLength(3);
    held.handlers.output("y".repeat(50));
    expect(pauses).toBe(1);
  });

  it("hands only the output to the first view, holding the rest for the tab that takes over", () => {
    const held = new HeldEvents(() => undefined, 10);
    held.handlers.output("a");
    held.handlers.status({ status: "ready", message: null } as never);
    held.handlers.output("b");
    const shown: string[] = [];
    held.attachOutput((t) => shown.push(t));
    held.handlers.output("c");
    held.handlers.exit();
    expect(shown).toEqual(["a", "b", "c"]);
    const seen: string[] = [];
    held.attach(recorder(seen));
    expect(seen).toEqual(["status ready", "exit"]);
    held.handlers.output("d");
    expect(shown).toEqual(["a", "b", "c"]);
    expect(seen.at(-1)).toBe("output d");
  });
});
