// One face for the four kinds of pane: the local disk, an SFTP session, an FTP connection and
// an S3 bucket. The pane lists, changes and edits through it; transfers.ts moves items between
// two of them.

import { ftpCommands } from "../commands/ftp";
import { localFileCommands } from "../commands/localFiles";
import { s3Commands } from "../commands/s3";
import { sftpCommands } from "../commands/sftp";
import { joinPath } from "./listing";
import type { DirEntry, DirSnapshot, FileData, S3Connection } from "./types";

export type PaneKind = "local" | "sftp" | "ftp" | "s3";

export interface TextFile {
  content: string;
  // Local files: what read_file_data found; else null (UTF-8).
  data: FileData | null;
}

export interface PaneBackend {
  kind: PaneKind;
  // Where the pane shows it is, e.g. "user@host".
  label: string;
  // What `kind` needs to name its session in the transfer commands.
  sessionId: string | null;
  s3: S3Connection | null;
  list(path: string | null): Promise<DirSnapshot>;
  createDir(parent: string, name: string): Promise<unknown>;
  createFile(parent: string, name: string): Promise<unknown>;
  rename(entry: DirEntry, newName: string): Promise<unknown>;
  remove(entry: DirEntry): Promise<unknown>;
  // Only where the protocol has permissions.
  setPermissions: ((path: string, mode: number) => Promise<unknown>) | null;
  readText(path: string): Promise<TextFile>;
  // Copies one remote file into a local folder that exists; answers the local path. Null for
  // the local pane.
  fetchCopy: ((path: string, localDir: string) => Promise<string>) | null;
  writeText(path: string, content: string, encoding: string | null): Promise<unknown>;
  close(): Promise<void>;
}

export function localBackend(): PaneBackend {
  return {
    kind: "local",
    label: "This computer",
    sessionId: null,
    s3: null,
    list: (path) => localFileCommands.listDir(path),
    createDir: (parent, name) => localFileCommands.createDir(parent, name),
    createFile: (parent, name) => localFileCommands.createFile(parent, name),
    rename: (entry, name) => localFileCommands.renameItem(entry.path, name),
    remove: (entry) => localFileCommands.deleteItem(entry.path),
    setPermissions: (path, mode) => localFileCommands.setPermissions(path, mode),
    readText: async (path) => {
      const data = await localFileCommands.readFileData(path);
      return { content: data.kind === "text" ? data.content : "", data };
    },
    writeText: (path, content, encoding) => localFileCommands.writeTextFile(path, content, encoding),
    fetchCopy: null,
    close: async () => undefined,
  };
}

export function sftpBackend(sftpId: string, label: string): PaneBackend {
  return {
    kind: "sftp",
    label,
    sessionId: sftpId,
    s3: null,
    list: (path) => sftpCommands.listDir(sftpId, path),
    createDir: (parent, name) => sftpCommands.createDir(sftpId, parent, name),
    createFile: (parent, name) => sftpCommands.createFile(sftpId, parent, name),
    rename: (entry, name) => sftpCommands.renameItem(sftpId, entry.path, name),
    remove: (entry) => sftpCommands.deleteItem(sftpId, entry.path),
    setPermissions: (path, mode) => sftpCommands.setPermissions(sftpId, path, mode),
    readText: async (path) => ({ content: await sftpCommands.readTextFile(sftpId, path), data: null }),
    writeText: (path, content) => sftpCommands.writeTextFile(sftpId, path, content),
    fetchCopy: (path, dir) => sftpCommands.copyToLocal(sftpId, path, dir),
    close: () => sftpCommands.disconnect(sftpId),
  };
}

export function ftpBackend(ftpId: string, label: string): PaneBackend {
  return {
    kind: "ftp",
    label,
    sessionId: ftpId,
    s3: null,
    list: (path) => ftpCommands.listDir(ftpId, path),
    createDir: (parent, name) => ftpCommands.createDir(ftpId, parent, name),
    createFile: (parent, name) => ftpCommands.createFile(ftpId, parent, name),
    rename: (entry, name) => ftpCommands.renameItem(ftpId, entry.path, name),
    remove: (entry) => ftpCommands.deleteItem(ftpId, entry.path, entry.isDir),
    setPermissions: null,
    readText: async (path) => ({ content: await ftpCommands.readTextFile(ftpId, path), data: null }),
    writeText: (path, content) => ftpCommands.writeTextFile(ftpId, path, content),
    fetchCopy: (path, dir) => ftpCommands.downloadFile(ftpId, path, dir),
    close: () => ftpCommands.disconnect(ftpId),
  };
}

// S3 listings come in pages; the pane reads on while the service says there is more, up to
// `maxPages` pages.
export function s3Backend(conn: S3Connection, label: string, maxPages = 100): PaneBackend {
  return {
    kind: "s3",
    label,
    sessionId: null,
    s3: conn,
    list: async (path) => {
      let page = await s3Commands.listDir(conn, path);
      const entries = [...page.entries];
      for (let i = 1; i < maxPages && page.isTruncated && page.nextContinuationToken; i++) {
        page = await s3Commands.listDir(conn, path, { continuationToken: page.nextContinuationToken });
        entries.push(...page.entries);
      }
      return { path: page.path, parentPath: page.parentPath, entries };
    },
    createDir: (parent, name) => s3Commands.createFolder(conn, joinPath(parent, name)),
    createFile: (parent, name) => s3Commands.createFile(conn, joinPath(parent, name)),
    rename: (entry, name) => s3Commands.renameObject(conn, entry.path, name, entry.isDir),
    remove: (entry) => s3Commands.deleteObject(conn, entry.path, entry.isDir),
    setPermissions: null,
    readText: async (path) => ({ content: await s3Commands.readTextFile(conn, path), data: null }),
    writeText: (path, content) => s3Commands.writeTextFile(conn, path, content),
    fetchCopy: (path, dir) => s3Commands.downloadFile(conn, path, joinPath(dir, path.slice(path.lastIndexOf("/") + 1))),
    close: async () => undefined,
  };
}
