import { describe, expect, it } from "vitest";
import type { NoteMeta, TreeNode } from "../commands/notes";
import { dirOf, foldersIn, moveRequest, notesIn, prunedTree, stemOf, visibleRows, withTag } from "./tree";

const note = (path: string): TreeNode => ({ name: stemOf(path), path, isDir: false, children: [] });
const folder = (path: string, children: TreeNode[]): TreeNode => ({ name: path.split("/").pop()!, path, isDir: true, children });

const TREE: TreeNode[] = [
  folder("projects", [folder("projects/2024", [note("projects/2024/plan.md")]), note("projects/ideas.md")]),
  folder("empty", []),
  note("inbox.md"),
];

describe("notes tree", () => {
  it("lists rows in tree order with their depth", () => {
    expect(visibleRows(TREE, new Set()).map((r) => `${r.depth}:${r.node.path}`)).toEqual([
      "0:projects",
      "1:projects/2024",
      "2:projects/2024/plan.md",
      "1:projects/ideas.md",
      "0:empty",
      "0:inbox.md",
    ]);
  });

  it("hides what is inside a closed folder", () => {
    const rows = visibleRows(TREE, new Set(["projects/2024"]));
    expect(rows.map((r) => r.node.path)).not.toContain("projects/2024/plan.md");
    expect(rows.find((r) => r.node.path === "projects/2024")?.open).toBe(false);
    expect(visibleRows(TREE, new Set(["projects"])).map((r) => r.node.path)).toEqual(["projects", "empty", "inbox.md"]);
  });

  it("finds notes and folders at every depth", () => {
    expect(notesIn(TREE).map((n) => n.path)).toEqual(["projects/2024/plan.md", "projects/ideas.md", "inbox.md"]);
    expect(foldersIn(TREE)).toEqual(["projects", "projects/2024", "empty"]);
  });

  it.each([
    ["projects/2024/plan.md", "projects/2024"],
    ["inbox.md", ""],
    ["a.md.md", ""],
  ])("names the folder and stem of %s", (path, dir) => {
    expect(dirOf(path)).toBe(dir);
    expect(stemOf(path)).toBe(path.split("/").pop()!.slice(0, -3));
  });

  it.each([
    ["projects/ideas.md", "", { oldPath: "projects/ideas.md", newName: "ideas", newDir: "" }],
    ["inbox.md", "projects/2024", { oldPath: "inbox.md", newName: "inbox", newDir: "projects/2024" }],
    ["inbox.md", "", null],
    ["projects/ideas.md", "projects", null],
    ["projects", "empty", null],
  ])("a drop of %s on '%s' asks for %j", (path, target, request) => {
    expect(moveRequest(path, target)).toEqual(request);
  });

  it("filters by tag, keeping only folders that still hold a note", () => {
    const meta = (path: string, tags: string[]): NoteMeta => ({ path, slug: "", title: path, size: 0, createdAt: 0, updatedAt: 0, tags, excerpt: null });
    const notes = [meta("projects/ideas.md", ["work"]), meta("inbox.md", ["home", "work"]), meta("projects/2024/plan.md", [])];
    const tagged = withTag(notes, "work");
    expect(tagged.map((n) => n.path)).toEqual(["projects/ideas.md", "inbox.md"]);
    expect(withTag(notes, null)).toBe(notes);
    const shown = prunedTree(TREE, new Set(tagged.map((n) => n.path)));
    expect(visibleRows(shown, new Set()).map((r) => r.node.path)).toEqual(["projects", "projects/ideas.md", "inbox.md"]);
    expect(prunedTree(TREE, null)).toBe(TREE);
  });
});
