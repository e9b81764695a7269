import { afterEach, describe, expect, it } from "vitest";
import { setBridgeBackend } from "../bridge";
import { ftpBackend, localBackend, s3Backend, sftpBackend, type PaneBackend } from "./backends";
import { planJob, transferProblem } from "./transfers";
import type { DirEntry } from "./types";

const s3 = { endpoint: "http://127.0.0.1:9", region: "r", accessKey: "a", secretKey: "s", bucket: "b" };
const PANES: Record<string, PaneBackend> = {
  local: localBackend(),
  sftp: sftpBackend("sf-1", "u@h"),
  ftp: ftpBackend("ft-1", "ftp://u@h"),
  s3: s3Backend(s3, "s3://b"),
};

const file: DirEntry = { name: "a.txt", path: "/src/a.txt", isDir: false, isSymlink: false, size: 42, modifiedMs: 1, permissions: null };
const dir: DirEntry = { ...file, name: "d", path: "/src/d", isDir: true, size: null };

afterEach(() => setBridgeBackend(null));

describe("transfers between panes", () => {
  it.each<[string, string, DirEntry, string | null, string, Record<string, unknown>, string]>([
    ["local", "local", file, null, "transfer_enqueue_local_copy", { sourcePath: "/src/a.txt", destinationDir: "/dst" }, "copy"],
    ["local", "sftp", dir, "d (1)", "transfer_enqueue_sftp_upload", { sftpId: "sf-1", localPath: "/src/d", remoteDestDir: "/dst", destName: "d (1)" }, "upload"],
    ["sftp", "local", file, null, "transfer_enqueue_sftp_download", { sftpId: "sf-1", remotePath: "/src/a.txt", localDestDir: "/dst" }, "download"],
    ["local", "s3", file, null, "transfer_enqueue_s3_upload", { ...s3, localPath: "/src/a.txt", remoteDestDir: "/dst" }, "upload"],
    // An S3 download names the whole local target, renamed or not.
    ["s3", "local", file, "b.txt", "transfer_enqueue_s3_download", { ...s3, remotePath: "/src/a.txt", localDest: "/dst/b.txt" }, "download"],
    ["local", "ftp", file, null, "ftp_upload_file", { ftpId: "ft-1", localPath: "/src/a.txt", remoteDestDir: "/dst" }, "upload"],
    ["ftp", "local", file, "b.txt", "ftp_download_file", { ftpId: "ft-1", remotePath: "/src/a.txt", localDestDir: "/dst", destName: "b.txt" }, "download"],
  ])("%s to %s sends the right command", async (from, to, entry, destName, cmd, args, direction) => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    setBridgeBackend({ invoke: async (c, a) => (calls.push([c, a]), "id"), listen: () => () => undefined });
    expect(transferProblem(PANES[from], PANES[to], entry)).toBeNull();
    const job = planJob(PANES[from], PANES[to], { entry, destName }, "/dst");
    expect([job.direction, job.name, job.totalBytes]).toEqual([direction, destName ?? entry.name, entry.isDir ? null : 42]);
    await (job.enqueue ?? job.run)!();
    expect(calls).toEqual([[cmd, args]]);
  });

  it.each<[string, string, DirEntry, string]>([
    ["sftp", "s3", file, "Transfers between two remote panes are not offered: copy through the local pane."],
    ["local", "ftp", dir, "only file uploads are supported for FTP"],
    ["ftp", "local", dir, "Folders cannot be downloaded over FTP."],
  ])("refuses %s to %s for what the commands cannot do", (from, to, entry, text) => {
    expect(transferProblem(PANES[from], PANES[to], entry)).toBe(text);
  });
});

describe("S3 listings", () => {
  it("reads on through the pages the service announces", async () => {
    const tokens: unknown[] = [];
    setBridgeBackend({
      invoke: async (_c, a) => {
        tokens.push(a.continuationToken ?? null);
        const n = tokens.length;
        return { path: "/b", parentPath: null, entries: [{ ...file, name: `f${n}` }], isTruncated: n < 3, nextContinuationToken: n < 3 ? `t${n}` : null };
      },
      listen: () => () => undefined,
    });
    const listing = await s3Backend(s3, "s3://b").list(null);
    expect(listing.entries.map((e) => e.name)).toEqual(["f1", "f2", "f3"]);
    expect(tokens).toEqual([null, "t1", "t2"]);
  });
});

describe("preview copies", () => {
  it.each<[string, string, Record<string, unknown>]>([
    ["sftp", "sftp_copy_to_local", { sftpId: "sf-1", remotePath: "/r/p.png", localDestDir: "/tmp/pv" }],
    ["ftp", "ftp_download_file", { ftpId: "ft-1", remotePath: "/r/p.png", localDestDir: "/tmp/pv" }],
    ["s3", "s3_download_file", { ...s3, remotePath: "/r/p.png", localDest: "/tmp/pv/p.png" }],
  ])("a %s image is copied into the preview folder", async (kind, cmd, args) => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    setBridgeBackend({ invoke: async (c, a) => (calls.push([c, a]), "/tmp/pv/p.png"), listen: () => () => undefined });
    await PANES[kind].fetchCopy!("/r/p.png", "/tmp/pv");
    expect(calls).toEqual([[cmd, args]]);
  });
});
