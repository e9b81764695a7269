// Git working copies by their root, as git_resolve_repo found it. Every command answers its
// record or the native side's error text; network runs end by git's exit or their time-out.

import { invoke } from "../bridge";

export interface GitRepoInfo {
  repoRoot: string;
  branch: string;
  headSha: string | null;
  upstream: string | null;
  isDetached: boolean;
}

export interface GitChangedFile {
  path: string;
  originalPath: string | null;
  indexStatus: string;
  worktreeStatus: string;
  staged: boolean;
  unstaged: boolean;
  untracked: boolean;
  statusLabel: string;
}

export interface GitStatusSnapshot {
  repoRoot: string;
  branch: string;
  headSha: string | null;
  upstream: string | null;
  ahead: number;
  behind: number;
  isDetached: boolean;
  truncated: boolean;
  changedFiles: GitChangedFile[];
}

export interface GitDiffResult {
  diffText: string;
  truncated: boolean;
}

export interface GitDiffContentResult {
  originalContent: string;
  modifiedContent: string;
  isBinary: boolean;
  fallbackPatch: string;
  truncated: boolean;
}

export interface DiscardEntry {
  path: string;
  untracked: boolean;
}

export interface GitCommitResult {
  commitSha: string;
  summary: string;
}

export interface GitPushResult {
  remote: string | null;
  branch: string | null;
  pushed: boolean;
}

export interface GitRefLabel {
  name: string;
  kind: "branch" | "remote" | "tag";
}

export interface GitRemoteInfo {
  name: string;
  url: string;
}

export interface GitLogEntry {
  sha: string;
  shortSha: string;
  author: string;
  authorEmail: string;
  timestampSecs: number;
  parents: string[];
  subject: string;
  filesChanged: number;
  insertions: number;
  deletions: number;
  refs: GitRefLabel[];
}

export interface GitCommitFileChange {
  path: string;
  originalPath: string | null;
  status: string;
  statusLabel: string;
  added: number;
  removed: number;
  isBinary: boolean;
}

export interface GitCommitStat {
  filesChanged: number;
  insertions: number;
  deletions: number;
  fileChanges: GitCommitFileChange[];
}

export interface GitLogPage {
  limit: number;
  skip: number;
  // "all", "current", "branch:KIND:NAME" or "branches:KIND:NAME,...".
  scope: string;
}

// A listed local folder, for the repository picker.
export interface LocalDirSnapshot {
  path: string;
  parentPath: string | null;
  entries: Array<{ name: string; path: string; isDir: boolean; isSymlink: boolean }>;
}

const at = (repoRoot: string) => ({ repoRoot });

export const gitCommands = {
  // Null when the folder is not inside a working copy.
  resolveRepo: (cwd: string) => invoke<GitRepoInfo | null>("git_resolve_repo", { cwd }),
  status: (repoRoot: string) => invoke<GitStatusSnapshot>("git_status", at(repoRoot)),
  diff: (repoRoot: string, path: string | null, staged: boolean) =>
    invoke<GitDiffResult>("git_diff", { ...at(repoRoot), path, staged }),
  diffContent: (repoRoot: string, path: string, staged: boolean) =>
    invoke<GitDiffContentResult>("git_diff_content", { ...at(repoRoot), path, staged }),
  stage: (repoRoot: string, paths: string[]) => invoke<void>("git_stage", { ...at(repoRoot), paths }),
  unstage: (repoRoot: string, paths: string[]) => invoke<void>("git_unstage", { ...at(repoRoot), paths }),
  discard: (repoRoot: string, entries: DiscardEntry[]) => invoke<void>("git_discard", { ...at(repoRoot), entries }),
  commit: (repoRoot: string, message: string) => invoke<GitCommitResult>("git_commit", { ...at(repoRoot), message }),
  push: (repoRoot: string) => invoke<GitPushResult>("git_push", at(repoRoot)),
  pushSetUpstream: (repoRoot: string, remote: string, branch: string) =>
    invoke<GitPushResult>("git_push_set_upstream", { ...at(repoRoot), remote, branch }),
  pull: (repoRoot: string) => invoke<void>("git_pull", at(repoRoot)),
  fetch: (repoRoot: string) => invoke<void>("git_fetch", at(repoRoot)),
  listRefs: (repoRoot: string) => invoke<GitRefLabel[]>("git_list_refs", at(repoRoot)),
  listRemotes: (repoRoot: string) => invoke<GitRemoteInfo[]>("git_list_remotes", at(repoRoot)),
  log: (repoRoot: string, page: GitLogPage) => invoke<GitLogEntry[]>("git_log", { ...at(repoRoot), ...page }),
  commitStat: (repoRoot: string, sha: string) => invoke<GitCommitStat>("git_commit_stat", { ...at(repoRoot), sha }),
  // Null lists the home folder.
  listLocalDir: (path: string | null) => invoke<LocalDirSnapshot>("transfer_list_local_dir", { path }),
};
