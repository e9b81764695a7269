// S3 buckets: every command names its endpoint, region, credentials and bucket.

import { invoke } from "../bridge";
import type { S3Connection, S3DirSnapshot, TestResult } from "../files/types";

export type S3Credentials = Omit<S3Connection, "bucket">;

function compact(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined && v !== null));
}

export interface S3ListOptions {
  continuationToken?: string | null;
  maxKeys?: number | null;
}

export const s3Commands = {
  listBuckets: (c: S3Credentials) => invoke<string[]>("s3_list_buckets", { ...c }),
  testConnection: (c: S3Credentials, bucket?: string | null) =>
    invoke<TestResult & { buckets: string[] | null }>("s3_test_connection", compact({ ...c, bucket })),
  // No path lists the bucket root.
  listDir: (c: S3Connection, path: string | null, options: S3ListOptions = {}) =>
    invoke<S3DirSnapshot>("s3_list_dir", compact({ ...c, path, ...options })),
  downloadFile: (c: S3Connection, remotePath: string, localDest: string) =>
    invoke<string>("s3_download_file", { ...c, remotePath, localDest }),
  uploadFile: (c: S3Connection, localPath: string, remoteDestDir: string, destName?: string | null) =>
    invoke<string>("s3_upload_file", compact({ ...c, localPath, remoteDestDir, destName })),
  deleteObject: (c: S3Connection, remotePath: string, isDir: boolean) =>
    invoke<void>("s3_delete_object", { ...c, remotePath, isDir }),
  renameObject: (c: S3Connection, remotePath: string, newName: string, isDir: boolean) =>
    invoke<string>("s3_rename_object", { ...c, remotePath, newName, isDir }),
  createFolder: (c: S3Connection, remotePath: string) => invoke<void>("s3_create_folder", { ...c, remotePath }),
  createFile: (c: S3Connection, remotePath: string) => invoke<void>("s3_create_file", { ...c, remotePath }),
  readTextFile: (c: S3Connection, remotePath: string) => invoke<string>("s3_read_text_file", { ...c, remotePath }),
  writeTextFile: (c: S3Connection, remotePath: string, content: string) =>
    invoke<void>("s3_write_text_file", { ...c, remotePath, content }),
};
