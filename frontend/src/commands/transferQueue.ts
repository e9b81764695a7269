// The background transfer queue: one enqueue command per kind of job, cancellation, and the
// queue's events.

import { invoke, listen, type Unlisten } from "../bridge";
import type { S3Connection, TransferJobEvent } from "../files/types";

const QUEUE_EVENT = "transfer-queue-event";
const STATUSES = new Set(["queued", "copying", "completed", "cancelled", "error"]);

function compact(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined && v !== null));
}

export function isTransferJobEvent(e: unknown): e is TransferJobEvent {
  if (!e || typeof e !== "object") return false;
  const r = e as Record<string, unknown>;
  return typeof r.jobId === "string" && typeof r.status === "string" && STATUSES.has(r.status) && typeof r.progress === "number";
}

// Every enqueue answers the new job's id.
export const transferQueueCommands = {
  enqueueLocalCopy: (sourcePath: string, destinationDir: string, destName?: string | null) =>
    invoke<string>("transfer_enqueue_local_copy", compact({ sourcePath, destinationDir, destName })),
  enqueueSftpDownload: (sftpId: string, remotePath: string, localDestDir: string, destName?: string | null) =>
    invoke<string>("transfer_enqueue_sftp_download", compact({ sftpId, remotePath, localDestDir, destName })),
  enqueueSftpUpload: (sftpId: string, localPath: string, remoteDestDir: string, destName?: string | null) =>
    invoke<string>("transfer_enqueue_sftp_upload", compact({ sftpId, localPath, remoteDestDir, destName })),
  // localDest is the whole local target path.
  enqueueS3Download: (c: S3Connection, remotePath: string, localDest: string) =>
    invoke<string>("transfer_enqueue_s3_download", { ...c, remotePath, localDest }),
  enqueueS3Upload: (c: S3Connection, localPath: string, remoteDestDir: string, destName?: string | null) =>
    invoke<string>("transfer_enqueue_s3_upload", compact({ ...c, localPath, remoteDestDir, destName })),
  cancelJob: (jobId: string) => invoke<void>("transfer_cancel_job", { jobId }),
  // Payloads that are not job events are dropped here.
  listen: (handler: (e: TransferJobEvent) => void): Promise<Unlisten> =>
    listen(QUEUE_EVENT, (e: unknown) => isTransferJobEvent(e) && handler(e)),
};
