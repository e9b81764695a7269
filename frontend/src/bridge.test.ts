import { afterEach, describe, expect, it } from "vitest";
import { errorText, invoke, listen, listenAll, setBridgeBackend, windowControls, type BridgeBackend, type Unlisten } from "./bridge";

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

function fakeBackend(answer: (call: Call) => unknown) {
  const calls: Call[] = [];
  const handlers = new Map<string, Set<(raw: unknown) => void>>();
  const backend: BridgeBackend = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return answer({ cmd, args });
    },
    listen: (event, handler) => {
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
  };
  const emit = (event: string, raw: unknown) => handlers.get(event)?.forEach((h) => h(raw));
  const count = (event: string) => handlers.get(event)?.size ?? 0;
  return { backend, calls, emit, count };
}

afterEach(() => {
  setBridgeBackend(null);
  delete (globalThis as Record<string, unknown>).__VASHEL__;
});

describe("invoke", () => {
  it("passes the command and arguments and answers the value", async () => {
    const fake = fakeBackend(() => ({ ok: 1 }));
    setBridgeBackend(fake.backend);
    await expect(invoke("config_load")).resolves.toEqual({ ok: 1 });
    await invoke("terminal_input", { sessionId: "a", data: "ls\r" });
    expect(fake.calls).toEqual([
      { cmd: "config_load", args: {} },
      { cmd: "terminal_input", args: { sessionId: "a", data: "ls\r" } },
    ]);
  });

  it.each([
    ["a plain text", "terminal session not found", "terminal session not found"],
    ["an Error", new Error("failed to open PTY: no"), "failed to open PTY: no"],
    ["an object with a message", { message: "vault is locked" }, "vault is locked"],
  ])("rejects with the system's own text when the native side fails with %s", async (_what, thrown, text) => {
    setBridgeBackend({
      invoke: async () => {
        throw thrown;
      },
      listen: () => () => undefined,
    });
    await expect(invoke("x")).rejects.toBe(text);
  });

  it("finds a bridge injected under a global name", async () => {
    const fake = fakeBackend(() => "from global");
    (globalThis as Record<string, unknown>).__VASHEL__ = fake.backend;
    await expect(invoke("get_executable_path")).resolves.toBe("from global");
  });

  it("rejects with a text when no bridge exists", async () => {
    await expect(invoke("config_load")).rejects.toBe("the native bridge is not available");
  });

  it("sends window operations as plugin commands for the main window", async () => {
    const fake = fakeBackend(() => null);
    setBridgeBackend(fake.backend);
    await windowControls.setTitle("top - Vashel");
    await windowControls.startDragging();
    expect(fake.calls).toEqual([
      { cmd: "plugin:window|set_title", args: { label: "main", value: "top - Vashel" } },
      { cmd: "plugin:window|start_dragging", args: { label: "main" } },
    ]);
  });
});

describe("listen", () => {
  it("hands the payload to the handler, unwrapping event records, until stopped", async () => {
    const fake = fakeBackend(() => null);
    setBridgeBackend(fake.backend);
    const seen: unknown[] = [];
    const stop = await listen("terminal-output:t1", (p) => seen.push(p));
    fake.emit("terminal-output:t1", "hello");
    fake.emit("terminal-output:t1", { event: "terminal-output:t1", payload: "wrapped" });
    fake.emit("terminal-output:t1", { status: "ready", message: null });
    stop();
    stop();
    fake.emit("terminal-output:t1", "late");
    expect(seen).toEqual(["hello", "wrapped", { status: "ready", message: null }]);
    expect(fake.count("terminal-output:t1")).toBe(0);
  });

  it("has every handler in place before the registrations answer", async () => {
    const fake = fakeBackend(() => null);
    let answer: () => void = () => undefined;
    const answered = new Promise<void>((resolve) => (answer = resolve));
    setBridgeBackend({
      invoke: fake.backend.invoke,
      listen: async (event, handler) => {
        const stop = fake.backend.listen(event, handler) as Unlisten;
        await answered;
        return stop;
      },
    });
    const seen: string[] = [];
    const all = listenAll([
      ["terminal-output:t2", (t: string) => seen.push(`out ${t}`)],
      ["terminal-exit:t2", () => seen.push("exit")],
    ]);
    // An early shell's output and end, before the window confirmed the registrations.
    fake.emit("terminal-output:t2", "$ ");
    fake.emit("terminal-exit:t2", null);
    answer();
    const stop = await all;
    expect(seen).toEqual(["out $ ", "exit"]);
    stop();
    expect(fake.count("terminal-exit:t2")).toBe(0);
  });

  it("stops the registrations already made when a later one fails", async () => {
    const fake = fakeBackend(() => null);
    setBridgeBackend({
      invoke: fake.backend.invoke,
      listen: (event, handler) => {
        if (event === "bad") throw "listen refused";
        return fake.backend.listen(event, handler);
      },
    });
    await expect(
      listenAll([
        ["good", () => undefined],
        ["bad", () => undefined],
      ]),
    ).rejects.toBe("listen refused");
    expect(fake.count("good")).toBe(0);
  });
});

describe("errorText", () => {
  it("falls back to JSON for other values", () => {
    expect(errorText({ code: 3 })).toBe('{"code":3}');
    expect(errorText(42)).toBe("42");
  });
});
