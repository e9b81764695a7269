import { describe, expect, it } from "vitest";
import { bytesDone, clearFinished, formatEta, jobEnqueued, jobEvent, jobRetried, localJobEvent, type QueueState } from "./queue";
import type { TransferJobEvent, TransferStatus } from "./types";

const ev = (status: TransferStatus, progress: number, message: string | null = null, resultPath: string | null = null): TransferJobEvent => ({
  jobId: "tx-1",
  status,
  progress,
  message,
  resultPath,
});

function run(events: Array<[number, TransferJobEvent]>, start: QueueState = []): QueueState {
  return events.reduce((s, [now, e]) => jobEvent(s, e, now), start);
}

const meta = { name: "big.iso", direction: "upload" as const, totalBytes: 1000 };

describe("transfer queue state", () => {
  it("follows a job from queued to completed with bytes, speed and time left", () => {
    let s = jobEnqueued([], "tx-1", meta);
    s = run([[0, ev("queued", 0, "Queued")], [1000, ev("copying", 0, "Transfer started")], [3000, ev("copying", 40)]], s);
    expect(s[0]).toMatchObject({ status: "copying", progress: 40, message: "Transfer started", name: "big.iso", bytesPerSecond: 200, etaSeconds: 3 });
    expect(bytesDone(s[0])).toBe(400);
    s = run([[4000, ev("copying", 100)], [4000, ev("completed", 100, "Transfer completed", "/r/big.iso")]], s);
    expect(s[0]).toMatchObject({ status: "completed", progress: 100, resultPath: "/r/big.iso", etaSeconds: null });
  });

  it.each<[string, Array<[number, TransferJobEvent]>, Partial<Record<string, unknown>>]>([
    ["a late queued event after copying", [[0, ev("copying", 0, "Transfer started")], [1, ev("copying", 20)], [2, ev("queued", 0, "Queued")]], { status: "copying", progress: 20 }],
    ["events after the end", [[0, ev("completed", 100, "Transfer completed", "/x")], [1, ev("copying", 50)], [2, ev("error", 0, "late")]], { status: "completed", resultPath: "/x" }],
    ["an error keeps its progress and message", [[0, ev("copying", 0)], [1, ev("copying", 30)], [2, ev("error", 0, "stat failed: nope")]], { status: "error", progress: 30, message: "stat failed: nope" }],
    ["a cancel", [[0, ev("queued", 0, "Queued")], [1, ev("copying", 0, "Transfer started")], [2, ev("cancelled", 0, "Transfer cancelled")]], { status: "cancelled", message: "Transfer cancelled" }],
  ])("keeps the job right through %s", (_name, events, expected) => {
    const s = run(events);
    expect(s).toHaveLength(1);
    expect(s[0]).toMatchObject(expected);
  });

  it("takes events that arrive before the enqueue answered and adds what the page knows later", () => {
    let s = run([[0, ev("copying", 0, "Transfer started")], [2000, ev("copying", 50)]]);
    expect(s[0].bytesPerSecond).toBeNull();
    s = jobEnqueued(s, "tx-1", meta);
    expect(s).toHaveLength(1);
    expect(s[0]).toMatchObject({ name: "big.iso", status: "copying", progress: 50 });
  });

  it("leaves speed and time unknown without a size", () => {
    const s = run([[0, ev("copying", 0)], [1000, ev("copying", 50)]], jobEnqueued([], "tx-1", { ...meta, totalBytes: null }));
    expect([s[0].bytesPerSecond, s[0].etaSeconds, bytesDone(s[0])]).toEqual([null, null, null]);
  });

  it("clears finished jobs only, and a retry takes the old job's place", () => {
    let s = jobEnqueued(jobEnqueued([], "tx-1", meta), "tx-2", { ...meta, name: "b" });
    s = jobEvent(s, ev("error", 0, "boom"), 1);
    expect(clearFinished(s).map((j) => j.jobId)).toEqual(["tx-2"]);
    s = jobRetried(s, "tx-1", "tx-3");
    expect(s.map((j) => [j.jobId, j.name, j.status])).toEqual([
      ["tx-2", "b", "queued"],
      ["tx-3", "big.iso", "queued"],
    ]);
  });

  it("reports jobs the page ran itself", () => {
    let s = jobEnqueued([], "ftp-1", { ...meta, direction: "download" });
    s = localJobEvent(s, "ftp-1", "copying", null, null, 0);
    s = localJobEvent(s, "ftp-1", "completed", "Transfer completed", "/l/big.iso", 10);
    expect(s[0]).toMatchObject({ status: "completed", progress: 100, resultPath: "/l/big.iso" });
  });

  it.each<[number | null, string]>([
    [null, ""],
    [4.4, "4s"],
    [125, "2m 5s"],
    [7260, "2h 1m"],
  ])("writes %s seconds left as %j", (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});
