// Records of the file commands. Field names are the wire names.

export interface DirEntry {
  name: string;
  path: string;
  isDir: boolean;
  isSymlink: boolean;
  size: number | null;
  modifiedMs: number | null;
  permissions: string | null;
  etag?: string | null;
}

export interface DirSnapshot {
  path: string;
  parentPath: string | null;
  entries: DirEntry[];
}

export interface S3DirSnapshot extends DirSnapshot {
  isTruncated: boolean;
  nextContinuationToken: string | null;
}

export type FileData =
  | { kind: "text"; content: string; encoding: string; size: number }
  | { kind: "image"; path: string; size: number }
  | { kind: "svg"; path: string; size: number }
  | { kind: "binary"; message: string };

export interface SearchMatch {
  path: string;
  line: number;
  column: number;
  text: string;
}

export type TransferStatus = "queued" | "copying" | "completed" | "cancelled" | "error";

export interface TransferJobEvent {
  jobId: string;
  status: TransferStatus;
  progress: number;
  message: string | null;
  resultPath: string | null;
}

export interface S3Connection {
  endpoint: string;
  region: string;
  accessKey: string;
  secretKey: string;
  bucket: string;
}

export interface TestResult {
  ok: boolean;
  message: string;
}

export interface DragPosition {
  x: number;
  y: number;
}
