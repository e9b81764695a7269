// Moving items from one pane to another: the local disk copies, SFTP and S3 go through the
// transfer queue, FTP copies run one by one in the page and report as queue jobs too.

import { ftpCommands } from "../commands/ftp";
import { transferQueueCommands as q } from "../commands/transferQueue";
import type { PaneBackend } from "./backends";
import { joinPath } from "./listing";
import type { Direction } from "./queue";
import type { DirEntry } from "./types";

export interface TransferItem {
  // For items from the desktop only the path is known until they are looked at.
  entry: DirEntry;
  destName: string | null;
}

export interface PlannedJob {
  name: string;
  direction: Direction;
  totalBytes: number | null;
  // Queue jobs: enqueues and answers the job id.
  enqueue: (() => Promise<string>) | null;
  // Page jobs: runs the whole copy and answers where the item now is.
  run: (() => Promise<string>) | null;
}

// Why this pair of panes cannot exchange the item, or null.
export function transferProblem(from: PaneBackend, to: PaneBackend, entry: DirEntry): string | null {
  if (from.kind !== "local" && to.kind !== "local") return "Transfers between two remote panes are not offered: copy through the local pane.";
  if (from.kind === "local" && to.kind === "ftp" && entry.isDir) return "only file uploads are supported for FTP";
  if (from.kind === "ftp" && entry.isDir) return "Folders cannot be downloaded over FTP.";
  return null;
}

export function planJob(from: PaneBackend, to: PaneBackend, item: TransferItem, destDir: string): PlannedJob {
  const { entry, destName } = item;
  const name = destName ?? entry.name;
  const base = { name, totalBytes: entry.isDir ? null : entry.size };
  const sid = (b: PaneBackend) => b.sessionId ?? "";
  if (from.kind === "local" && to.kind === "local") {
    return { ...base, direction: "copy", enqueue: () => q.enqueueLocalCopy(entry.path, destDir, destName), run: null };
  }
  if (from.kind === "local") {
    switch (to.kind) {
      case "sftp":
        return { ...base, direction: "upload", enqueue: () => q.enqueueSftpUpload(sid(to), entry.path, destDir, destName), run: null };
      case "s3":
        return { ...base, direction: "upload", enqueue: () => q.enqueueS3Upload(to.s3!, entry.path, destDir, destName), run: null };
      default:
        return { ...base, direction: "upload", enqueue: null, run: () => ftpCommands.uploadFile(sid(to), entry.path, destDir, destName) };
    }
  }
  switch (from.kind) {
    case "sftp":
      return { ...base, direction: "download", enqueue: () => q.enqueueSftpDownload(sid(from), entry.path, destDir, destName), run: null };
    case "s3":
      return { ...base, direction: "download", enqueue: () => q.enqueueS3Download(from.s3!, entry.path, joinPath(destDir, name)), run: null };
    default:
      return { ...base, direction: "download", enqueue: null, run: () => ftpCommands.downloadFile(sid(from), entry.path, destDir, destName) };
  }
}
