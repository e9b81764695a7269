// The notes tree as the page shows it: rows with their depth, folders open or closed, and
// what a drag of a note onto a folder asks of the store.

import type { NoteMeta, TreeNode } from "../commands/notes";

export interface TreeRow {
  node: TreeNode;
  depth: number;
  open: boolean;
}

// The folder of a note or folder path; "" at the top.
export function dirOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

// A note's file name without ".md".
export function stemOf(notePath: string): string {
  const name = notePath.slice(notePath.lastIndexOf("/") + 1);
  return name.endsWith(".md") ? name.slice(0, -3) : name;
}

// Rows in tree order; the children of a closed folder are left out.
export function visibleRows(tree: TreeNode[], closed: ReadonlySet<string>, depth = 0): TreeRow[] {
  const rows: TreeRow[] = [];
  for (const node of tree) {
    const open = node.isDir && !closed.has(node.path);
    rows.push({ node, depth, open });
    if (open) rows.push(...visibleRows(node.children, closed, depth + 1));
  }
  return rows;
}

export function notesIn(tree: TreeNode[]): TreeNode[] {
  return tree.flatMap((n) => (n.isDir ? notesIn(n.children) : [n]));
}

export function foldersIn(tree: TreeNode[]): string[] {
  return tree.flatMap((n) => (n.isDir ? [n.path, ...foldersIn(n.children)] : []));
}

export interface MoveRequest {
  oldPath: string;
  newName: string;
  newDir: string;
}

// A note dropped on a folder ("" for the top level) moves there under its own name; a drop
// on its own folder asks for nothing.
export function moveRequest(notePath: string, targetDir: string): MoveRequest | null {
  if (!notePath.endsWith(".md") || dirOf(notePath) === targetDir) return null;
  return { oldPath: notePath, newName: stemOf(notePath), newDir: targetDir };
}

// The notes that carry the tag, or all of them without one.
export function withTag(notes: NoteMeta[], tag: string | null): NoteMeta[] {
  return tag === null ? notes : notes.filter((n) => n.tags.includes(tag));
}

// The paths that a tree shows: a tag filter keeps folders that still hold a shown note.
export function prunedTree(tree: TreeNode[], keep: ReadonlySet<string> | null): TreeNode[] {
  if (keep === null) return tree;
  const out: TreeNode[] = [];
  for (const node of tree) {
    if (!node.isDir) {
      if (keep.has(node.path)) out.push(node);
      continue;
    }
    const children = prunedTree(node.children, keep);
    if (children.length > 0) out.push({ ...node, children });
  }
  return out;
}
