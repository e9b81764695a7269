// The changed files of a status snapshot in the groups the changes list shows, and what each
// row's actions send. A file with staged and unstaged changes shows in both groups.

import type { DiscardEntry, GitChangedFile, GitDiffContentResult } from "../commands/git";

export type ChangeGroupId = "conflicted" | "staged" | "unstaged" | "untracked";

export interface ChangeItem {
  key: string;
  group: ChangeGroupId;
  file: GitChangedFile;
  // The status letter for this group: the index letter for staged rows, else the work tree's.
  letter: string;
  // Which side of the file its diff shows.
  staged: boolean;
}

export interface ChangeGroup {
  id: ChangeGroupId;
  title: string;
  items: ChangeItem[];
}

const TITLES: Record<ChangeGroupId, string> = {
  conflicted: "Conflicted",
  staged: "Staged",
  unstaged: "Changes",
  untracked: "Untracked",
};

const ORDER: ChangeGroupId[] = ["conflicted", "staged", "unstaged", "untracked"];

// Unmerged paths: either side "U", or both sides added or both deleted.
export function isConflicted(f: GitChangedFile): boolean {
  const xy = f.indexStatus + f.worktreeStatus;
  return f.indexStatus === "U" || f.worktreeStatus === "U" || xy === "AA" || xy === "DD";
}

function item(group: ChangeGroupId, file: GitChangedFile): ChangeItem {
  const letter = group === "staged" ? file.indexStatus : group === "untracked" ? "?" : group === "conflicted" ? "U" : file.worktreeStatus;
  return { key: `${group}:${file.path}`, group, file, letter, staged: group === "staged" };
}

// Groups in a fixed order, empty ones left out; each keeps git's order of the files.
export function groupChanges(files: GitChangedFile[]): ChangeGroup[] {
  const by: Record<ChangeGroupId, ChangeItem[]> = { conflicted: [], staged: [], unstaged: [], untracked: [] };
  for (const f of files) {
    if (f.untracked) by.untracked.push(item("untracked", f));
    else if (isConflicted(f)) by.conflicted.push(item("conflicted", f));
    else {
      if (f.staged) by.staged.push(item("staged", f));
      if (f.unstaged) by.unstaged.push(item("unstaged", f));
    }
  }
  return ORDER.filter((id) => by[id].length > 0).map((id) => ({ id, title: TITLES[id], items: by[id] }));
}

export function flatItems(groups: ChangeGroup[]): ChangeItem[] {
  return groups.flatMap((g) => g.items);
}

// A staged rename is taken out of the index under both names, or its old name stays deleted there.
export function unstagePaths(items: ChangeItem[]): string[] {
  const out: string[] = [];
  for (const i of items) {
    if (i.group !== "staged") continue;
    out.push(i.file.path);
    if (i.file.originalPath && i.file.indexStatus === "R") out.push(i.file.originalPath);
  }
  return [...new Set(out)];
}

export function stagePaths(items: ChangeItem[]): string[] {
  return [...new Set(items.filter((i) => i.group !== "staged").map((i) => i.file.path))];
}

// Only work-tree changes and untracked files can be thrown away; staged changes stay.
export function discardEntries(items: ChangeItem[]): DiscardEntry[] {
  return items
    .filter((i) => i.group === "unstaged" || i.group === "untracked")
    .map((i) => ({ path: i.file.path, untracked: i.group === "untracked" }));
}

// After a refresh the selection stays on the same row when it is still there, else on the row
// now at its former place in its group (so staging file after file walks down the list), else at
// its former place in the whole list.
export function keepSelection(before: ChangeItem[], selected: string | null, after: ChangeItem[]): string | null {
  if (after.length === 0 || selected === null) return null;
  if (after.some((i) => i.key === selected)) return selected;
  const was = before.find((i) => i.key === selected);
  if (!was) return after[0].key;
  const sameGroup = after.filter((i) => i.group === was.group);
  if (sameGroup.length > 0) {
    const inGroup = before.filter((i) => i.group === was.group).indexOf(was);
    return sameGroup[Math.min(inGroup, sameGroup.length - 1)].key;
  }
  return after[Math.min(before.indexOf(was), after.length - 1)].key;
}

export function stepSelection(items: ChangeItem[], selected: string | null, by: number): string | null {
  if (items.length === 0) return null;
  const at = items.findIndex((i) => i.key === selected);
  if (at < 0) return items[by > 0 ? 0 : items.length - 1].key;
  return items[Math.max(0, Math.min(items.length - 1, at + by))].key;
}

// The first line of a commit message and how it sits against the usual 50/72 limits.
export function summaryHint(message: string): { length: number; level: "ok" | "long" | "too-long" } {
  const first = message.trim().split("\n", 1)[0] ?? "";
  const length = [...first].length;
  return { length, level: length > 72 ? "too-long" : length > 50 ? "long" : "ok" };
}

// What a conflicted file shows: the working tree's text (with the conflict markers) against
// HEAD's, taken from the staged side's original.
export function conflictDiff(tree: GitDiffContentResult, head: GitDiffContentResult): GitDiffContentResult {
  return { ...tree, originalContent: head.originalContent, isBinary: tree.isBinary || head.isBinary };
}
