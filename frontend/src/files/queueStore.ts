// The one transfer queue of the window: it listens to the queue's events from its first use on,
// so jobs keep reporting while the files page is not shown.

import { useSyncExternalStore } from "react";
import { errorText } from "../bridge";
import { transferQueueCommands } from "../commands/transferQueue";
import { clearFinished, isFinished, jobEnqueued, jobEvent, jobRetried, localJobEvent, type QueueState } from "./queue";
import type { PlannedJob } from "./transfers";

let state: QueueState = [];
let listening: Promise<unknown> | null = null;
const subscribers = new Set<() => void>();
// Called when a job completes, with the path where its item now is.
const completions = new Set<(resultPath: string | null) => void>();
let pageJobs = 0;
// Called once a batch is through: a job completed and none is queued, running or being queued.
const batches = new Set<() => void>();
let landed = false;
let enqueuing = 0;

function set(next: QueueState) {
  state = next;
  subscribers.forEach((s) => s());
  if (landed && enqueuing === 0 && state.every(isFinished)) {
    landed = false;
    batches.forEach((b) => b());
  }
}

function ensureListening() {
  if (listening) return;
  listening = transferQueueCommands
    .listen((e) => {
      if (e.status === "completed") landed = true;
      set(jobEvent(state, e, Date.now()));
      if (e.status === "completed") completions.forEach((c) => c(e.resultPath));
    })
    .catch(() => {
      listening = null;
    });
}

export const transferQueue = {
  subscribe(fn: () => void) {
    ensureListening();
    subscribers.add(fn);
    return () => {
      subscribers.delete(fn);
    };
  },
  snapshot: () => state,
  onCompleted(fn: (resultPath: string | null) => void) {
    completions.add(fn);
    return () => {
      completions.delete(fn);
    };
  },
  // Once per batch of jobs, however many it held: a pane reads its folder once after 300 uploads.
  onBatchDone(fn: () => void) {
    batches.add(fn);
    return () => {
      batches.delete(fn);
    };
  },
  // Starts one planned job; a failure to enqueue is shown as that job's error.
  async start(job: PlannedJob): Promise<void> {
    ensureListening();
    const meta = { name: job.name, direction: job.direction, totalBytes: job.totalBytes };
    if (job.enqueue) {
      const enqueue = job.enqueue;
      enqueuing++;
      let next: QueueState;
      try {
        const id = await enqueue();
        next = jobEnqueued(state, id, { ...meta, retry: enqueue });
      } catch (e) {
        const id = `page-${++pageJobs}`;
        next = localJobEvent(jobEnqueued(state, id, { ...meta, retry: enqueue }), id, "error", errorText(e), null, Date.now());
      }
      enqueuing--;
      set(next);
      return;
    }
    const run = job.run!;
    const id = `page-${++pageJobs}`;
    const retry = async () => {
      const next = `page-${++pageJobs}`;
      void runPageJob(next, run);
      return next;
    };
    set(jobEnqueued(state, id, { ...meta, retry }));
    await runPageJob(id, run);
  },
  cancel: (jobId: string) => (jobId.startsWith("page-") ? Promise.resolve() : transferQueueCommands.cancelJob(jobId)),
  async retry(jobId: string): Promise<void> {
    const job = state.find((j) => j.jobId === jobId);
    if (!job?.retry) return;
    const newId = await job.retry();
    set(jobRetried(state, jobId, newId));
  },
  clearFinished: () => set(clearFinished(state)),
};

async function runPageJob(id: string, run: () => Promise<string>) {
  set(localJobEvent(state, id, "copying", "Transfer started", null, Date.now()));
  try {
    const path = await run();
    landed = true;
    set(localJobEvent(state, id, "completed", "Transfer completed", path, Date.now()));
    completions.forEach((c) => c(path));
  } catch (e) {
    set(localJobEvent(state, id, "error", errorText(e), null, Date.now()));
  }
}

export function useTransferQueue(): QueueState {
  return useSyncExternalStore(transferQueue.subscribe, transferQueue.snapshot);
}
