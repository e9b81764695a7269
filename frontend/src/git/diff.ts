// How a file's diff is shown: side by side or inline in the merge view, or, for binary files
// and texts too large to compare at once, as the patch lines with a "show more".

import type { GitDiffContentResult } from "../commands/git";

export const MERGE_LIMIT_CHARS = 400_000;
export const MERGE_LIMIT_LINES = 10_000;
export const PATCH_CHUNK_LINES = 1_500;

export type DiffMode = "binary" | "merge" | "patch";

function lineCount(text: string): number {
  let n = 1;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) n++;
  return n;
}

export function diffMode(c: GitDiffContentResult): DiffMode {
  if (c.isBinary) return "binary";
  const chars = c.originalContent.length + c.modifiedContent.length;
  if (chars > MERGE_LIMIT_CHARS) return "patch";
  if (lineCount(c.originalContent) + lineCount(c.modifiedContent) > MERGE_LIMIT_LINES) return "patch";
  return "merge";
}

// The first `shown` lines of a patch and how many are left.
export function patchSlice(patch: string, shown: number): { lines: string[]; left: number } {
  const all = patch.length === 0 ? [] : patch.replace(/\n$/, "").split("\n");
  return { lines: all.slice(0, shown), left: Math.max(0, all.length - shown) };
}

export function lineKind(line: string): "add" | "del" | "hunk" | "meta" | "context" {
  if (line.startsWith("+++") || line.startsWith("---") || line.startsWith("diff ") || line.startsWith("index ")) return "meta";
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  return "context";
}
