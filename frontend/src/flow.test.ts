import { describe, expect, it } from "vitest";
import { FlowController, WriteCoalescer } from "./flow";

function harness(high = 100, low = 20) {
  const pending: Array<() => void> = [];
  const blocks: boolean[] = [];
  const written: string[] = [];
  const flow = new FlowController(
    (data, done) => {
      written.push(data);
      pending.push(done);
    },
    (b) => blocks.push(b),
    high,
    low,
  );
  const drain = (n: number) => {
    for (let i = 0; i < n; i++) pending.shift()?.();
  };
  return { flow, blocks, written, drain, pending };
}

describe("FlowController", () => {
  it("pauses once above the high watermark and resumes once below the low one", () => {
    const h = harness();
    for (let i = 0; i < 6; i++) h.flow.push("x".repeat(30)); // 180 pending
    expect(h.blocks).toEqual([true]);
    expect(h.flow.isBlocked).toBe(true);
    h.drain(3); // 90 pending: still above low
    expect(h.blocks).toEqual([true]);
    h.drain(2); // 30 pending
    expect(h.blocks).toEqual([true]);
    h.drain(1); // 0 pending
    expect(h.blocks).toEqual([true, false]);
    expect(h.flow.pendingChars).toBe(0);
  });

  it("writes every chunk in order even while paused", () => {
    const h = harness();
    const chunks = ["a".repeat(60), "b".repeat(60), "c"];
    chunks.forEach((c) => h.flow.push(c));
    expect(h.written).toEqual(chunks);
  });

  it("never pauses while the renderer keeps up", () => {
    const h = harness();
    for (let i = 0; i < 100; i++) {
      h.flow.push("y".repeat(50));
      h.drain(1);
    }
    expect(h.blocks).toEqual([]);
  });

  it("ignores empty chunks and repeated callbacks", () => {
    const h = harness();
    h.flow.push("");
    expect(h.written).toEqual([]);
    h.flow.push("z".repeat(150));
    const done = h.pending[0];
    done();
    done();
    expect(h.flow.pendingChars).toBe(0);
    expect(h.blocks).toEqual([true, false]);
  });

  it("unpauses the session on reset", () => {
    const h = harness();
    h.flow.push("q".repeat(200));
    h.flow.reset();
    expect(h.blocks).toEqual([true, false]);
    h.flow.reset();
    expect(h.blocks).toEqual([true, false]);
  });
});

describe("WriteCoalescer", () => {
  function coalescer() {
    const writes: string[] = [];
    const pending: Array<() => void> = [];
    const tasks: Array<() => void> = [];
    const c = new WriteCoalescer(
      (data, done) => {
        writes.push(data);
        pending.push(done);
      },
      (run) => tasks.push(run),
    );
    const runTasks = () => tasks.splice(0).forEach((t) => t());
    const finishWrite = () => pending.shift()?.();
    return { c, writes, pending, runTasks, finishWrite };
  }

  it("joins the chunks of one task into one write and the chunks that wait behind a write into the next", () => {
    const h = coalescer();
    const done: string[] = [];
    ["a", "b", "c"].forEach((x) => h.c.push(x, () => done.push(x)));
    expect(h.writes).toEqual([]);
    h.runTasks();
    expect(h.writes).toEqual(["abc"]);
    ["d", "e"].forEach((x) => h.c.push(x, () => done.push(x)));
    h.runTasks();
    expect(h.writes).toEqual(["abc"]); // the renderer is still busy with the first write
    expect(done).toEqual([]);
    h.finishWrite();
    expect(done).toEqual(["a", "b", "c"]);
    expect(h.writes).toEqual(["abc", "de"]);
    h.finishWrite();
    expect(done).toEqual(["a", "b", "c", "d", "e"]);
    h.finishWrite(); // nothing waits: no empty write
    expect(h.writes).toEqual(["abc", "de"]);
  });

  it("keeps the flow controller's marks exact: it resumes only when the joined write is done", () => {
    const h = coalescer();
    const blocks: boolean[] = [];
    const flow = new FlowController(h.c.push, (b) => blocks.push(b), 100, 20);
    for (let i = 0; i < 6; i++) flow.push("x".repeat(30));
    expect(blocks).toEqual([true]);
    h.runTasks();
    expect(h.writes).toEqual(["x".repeat(180)]);
    expect(flow.pendingChars).toBe(180);
    h.finishWrite();
    expect(flow.pendingChars).toBe(0);
    expect(blocks).toEqual([true, false]);
  });

  it("counts a repeated callback of the renderer once", () => {
    const h = coalescer();
    let done = 0;
    h.c.push("a", () => done++);
    h.runTasks();
    h.c.push("b", () => done++);
    const first = h.pending[0];
    first();
    first();
    expect(done).toBe(1);
    expect(h.writes).toEqual(["a", "b"]);
  });
});
