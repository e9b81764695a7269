// The transfer queue panel's state, built from the queue's events and what the page knew when
// it enqueued each job (name, direction, size). Events of one job may arrive out of order
// ("queued" after "copying") and even before the enqueue answered its id.

import type { TransferJobEvent, TransferStatus } from "./types";

export type Direction = "upload" | "download" | "copy";

export interface JobMeta {
  name: string;
  direction: Direction;
  // Bytes the job moves when the page knows them (a file's size), else null.
  totalBytes: number | null;
  // Enqueues the same transfer again; answers the new job's id.
  retry?: () => Promise<string>;
}

export interface QueueJob extends Partial<JobMeta> {
  jobId: string;
  status: TransferStatus;
  progress: number;
  message: string | null;
  resultPath: string | null;
  // When the job began copying and when its progress last moved, in ms.
  startedMs: number | null;
  updatedMs: number | null;
  // Bytes per second since copying began, and seconds left; null where unknown.
  bytesPerSecond: number | null;
  etaSeconds: number | null;
}

export type QueueState = QueueJob[];

const RANK: Record<TransferStatus, number> = { queued: 0, copying: 1, completed: 2, cancelled: 2, error: 2 };

export function isFinished(job: QueueJob): boolean {
  return RANK[job.status] === 2;
}

function blank(jobId: string): QueueJob {
  return { jobId, status: "queued", progress: 0, message: null, resultPath: null, startedMs: null, updatedMs: null, bytesPerSecond: null, etaSeconds: null };
}

function upsert(state: QueueState, jobId: string, change: (job: QueueJob) => QueueJob): QueueState {
  const at = state.findIndex((j) => j.jobId === jobId);
  if (at < 0) return [...state, change(blank(jobId))];
  const next = [...state];
  next[at] = change(state[at]);
  return next;
}

// The page enqueued a job: its id with what the page knows of it.
export function jobEnqueued(state: QueueState, jobId: string, meta: JobMeta): QueueState {
  return upsert(state, jobId, (job) => ({ ...job, ...meta }));
}

function rates(job: QueueJob, now: number): Pick<QueueJob, "bytesPerSecond" | "etaSeconds"> {
  if (job.totalBytes == null || job.startedMs === null || job.progress <= 0) return { bytesPerSecond: null, etaSeconds: null };
  const seconds = (now - job.startedMs) / 1000;
  if (seconds <= 0) return { bytesPerSecond: null, etaSeconds: null };
  const done = (job.totalBytes * job.progress) / 100;
  const speed = done / seconds;
  const eta = job.progress >= 100 || speed <= 0 ? 0 : (job.totalBytes - done) / speed;
  return { bytesPerSecond: speed, etaSeconds: eta };
}

export function jobEvent(state: QueueState, e: TransferJobEvent, now: number): QueueState {
  return upsert(state, e.jobId, (job) => {
    // A finished job stays finished, and a late "queued" does not move a job back.
    if (isFinished(job) || RANK[e.status] < RANK[job.status]) return job;
    const next: QueueJob = {
      ...job,
      status: e.status,
      progress: Math.max(job.progress, Math.min(100, e.progress)),
      message: e.message ?? (e.status === job.status ? job.message : null),
      resultPath: e.resultPath ?? job.resultPath,
      startedMs: job.startedMs ?? (e.status === "copying" ? now : null),
      updatedMs: now,
    };
    if (e.status === "cancelled" || e.status === "error") next.progress = job.progress;
    return { ...next, ...(isFinished(next) ? { etaSeconds: null, bytesPerSecond: next.bytesPerSecond ?? job.bytesPerSecond } : rates(next, now)) };
  });
}

// A job the page ran itself, without the queue (FTP copies), reports the same way.
export function localJobEvent(state: QueueState, jobId: string, status: TransferStatus, message: string | null, resultPath: string | null, now: number): QueueState {
  return jobEvent(state, { jobId, status, progress: status === "completed" ? 100 : 0, message, resultPath }, now);
}

export function clearFinished(state: QueueState): QueueState {
  return state.filter((j) => !isFinished(j));
}

// A retried job gives its place to the new one, with the same name, direction and size.
export function jobRetried(state: QueueState, oldId: string, newId: string): QueueState {
  const old = state.find((j) => j.jobId === oldId);
  const rest = state.filter((j) => j.jobId !== oldId);
  if (!old) return rest;
  const meta: JobMeta = { name: old.name ?? newId, direction: old.direction ?? "copy", totalBytes: old.totalBytes ?? null, retry: old.retry };
  return jobEnqueued(rest, newId, meta);
}

// Bytes moved so far, when the size is known.
export function bytesDone(job: QueueJob): number | null {
  return job.totalBytes == null ? null : Math.round((job.totalBytes * job.progress) / 100);
}

export function formatEta(seconds: number | null): string {
  if (seconds === null) return "";
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}
