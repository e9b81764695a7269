import { afterEach, describe, expect, it } from "vitest";
import { setBridgeBackend } from "../bridge";
import { transferQueue } from "./queueStore";

afterEach(() => setBridgeBackend(null));

describe("the window's transfer queue", () => {
  it("shows queue events, page jobs and failed enqueues, and retries them", async () => {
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
    const completed: Array<string | null> = [];
    const stopDone = transferQueue.onCompleted((p) => completed.push(p));
    await new Promise((r) => setTimeout(r, 0));

    await transferQueue.start({ name: "a", direction: "upload", totalBytes: 10, enqueue: async () => "tx-q", run: null });
    handlers.get("transfer-queue-event")?.({ jobId: "tx-q", status: "completed", progress: 100, message: "Transfer completed", resultPath: "/r/a" });

    await transferQueue.start({ name: "b", direction: "download", totalBytes: null, enqueue: null, run: async () => "/l/b" });

    let fail = true;
    await transferQueue.start({
      name: "c",
      direction: "copy",
      totalBytes: 1,
      enqueue: async () => {
        if (fail) throw "failed to queue transfer: sending on a closed channel";
        return "tx-again";
      },
      run: null,
    });
    const jobs = () => transferQueue.snapshot().map((j) => [j.name, j.status, j.resultPath ?? j.message]);
    expect(jobs()).toEqual([
      ["a", "completed", "/r/a"],
      ["b", "completed", "/l/b"],
      ["c", "error", "failed to queue transfer: sending on a closed channel"],
    ]);
    expect(completed).toEqual(["/r/a", "/l/b"]);

    fail = false;
    const failed = transferQueue.snapshot().find((j) => j.name === "c")!;
    await transferQueue.retry(failed.jobId);
    expect(transferQueue.snapshot().find((j) => j.name === "c")).toMatchObject({ jobId: "tx-again", status: "queued" });

    transferQueue.clearFinished();
    expect(jobs()).toEqual([["c", "queued", null]]);
    stop();
    stopDone();
  });
});
