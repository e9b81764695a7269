import { afterEach, describe, expect, it } from "vitest";
import { setBridgeBackend } from "../bridge";
import { transferQueue } from "./queueStore";

afterEach(() => setBridgeBackend(null));

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("batches of the window's transfer queue", () => {
  it("says once that a batch is through, after its last job, whatever ended the others", async () => {
    const handlers = new Map<string, (raw: unknown) => void>();
    let ids = 0;
    setBridgeBackend({
      invoke: async () => `tx-${++ids}`,
      listen: (event, h) => {
        handlers.set(event, h);
        return () => handlers.delete(event);
      },
    });
    const stop = transferQueue.subscribe(() => undefined);
    let batches = 0;
    const stopBatches = transferQueue.onBatchDone(() => batches++);
    await tick();
    const event = (jobId: string, status: string) =>
      handlers.get("transfer-queue-event")?.({ jobId, status, progress: status === "completed" ? 100 : 0, message: null, resultPath: `/r/${jobId}` });
    const job = (name: string) => ({ name, direction: "upload" as const, totalBytes: 1, run: null, enqueue: async () => `tx-${++ids}` });

    // Three uploads started together; the first completes while the others still wait to be
    // queued, which is no end of the batch.
    const started = [transferQueue.start(job("a")), transferQueue.start(job("b")), transferQueue.start(job("c"))];
    event("tx-1", "completed");
    await Promise.all(started);
    const [a, b, c] = transferQueue.snapshot().map((j) => j.jobId);
    event(a, "completed");
    event(b, "copying");
    expect(batches).toBe(0);
    event(b, "error");
    expect(batches).toBe(0);
    event(c, "completed");
    expect(batches).toBe(1);

    // A batch in which nothing completed changes nothing on disk.
    await transferQueue.start(job("d"));
    const d = transferQueue.snapshot().at(-1)!.jobId;
    event(d, "cancelled");
    expect(batches).toBe(1);

    // A page job (a copy the page runs itself) is a batch of its own.
    await transferQueue.start({ name: "e", direction: "download", totalBytes: null, enqueue: null, run: async () => "/l/e" });
    expect(batches).toBe(2);
    stop();
    stopBatches();
  });
});
