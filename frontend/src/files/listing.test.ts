import { describe, expect, it } from "vitest";
import {
  breadcrumbs,
  clickRow,
  EMPTY_SELECTION,
  keepSelection,
  modeOf,
  moveCursor,
  nameProblem,
  nextSort,
  parseOctalMode,
  selectAll,
  sortEntries,
  typeAheadIndex,
  visibleEntries,
  type SortOrder,
} from "./listing";
import type { DirEntry } from "./types";

function entry(name: string, over: Partial<DirEntry> = {}): DirEntry {
  return { name, path: `/d/${name}`, isDir: false, isSymlink: false, size: 0, modifiedMs: 0, permissions: "rw-r--r--", ...over };
}

const ENTRIES = [
  entry("b.txt", { size: 30, modifiedMs: 100 }),
  entry("Zeta", { isDir: true, size: null, modifiedMs: 50 }),
  entry("a.log", { size: 10, modifiedMs: 300, permissions: "rwx------" }),
  entry(".hidden", { size: 20, modifiedMs: 200 }),
  entry("alpha", { isDir: true, size: null, modifiedMs: 400 }),
  entry("C.md", { size: 10, modifiedMs: null }),
];

const names = (list: DirEntry[]) => list.map((e) => e.name);

describe("sorting", () => {
  it.each<[SortOrder, string[]]>([
    [{ key: "name", descending: false }, ["alpha", "Zeta", ".hidden", "a.log", "b.txt", "C.md"]],
    [{ key: "name", descending: true }, ["Zeta", "alpha", "C.md", "b.txt", "a.log", ".hidden"]],
    // Equal sizes fall back to the name; folders (no size) stay first.
    [{ key: "size", descending: false }, ["alpha", "Zeta", "a.log", "C.md", ".hidden", "b.txt"]],
    [{ key: "modified", descending: true }, ["alpha", "Zeta", "a.log", ".hidden", "b.txt", "C.md"]],
    [{ key: "permissions", descending: false }, ["alpha", "Zeta", ".hidden", "b.txt", "C.md", "a.log"]],
  ])("orders by %o with folders first", (order, expected) => {
    expect(names(sortEntries(ENTRIES, order))).toEqual(expected);
  });

  it.each<[string, string[], string[]]>([
    ["numbers by value", ["f10", "f2", "f1", "F3"], ["f1", "f2", "F3", "f10"]],
    ["several runs", ["v1.10.0", "v1.9.2", "v1.9.10", "v1.2"], ["v1.2", "v1.9.2", "v1.9.10", "v1.10.0"]],
    ["leading zeros after the value", ["img007", "img7", "img10", "img06"], ["img06", "img7", "img007", "img10"]],
    ["numbers past 2^53", ["n123456789012345678901", "n99999999999999999999"], ["n99999999999999999999", "n123456789012345678901"]],
    ["text before digits as before", ["a", "a1", "ab", "1a"], ["1a", "a", "a1", "ab"]],
  ])("sorts names naturally: %s", (_what, given, expected) => {
    const order: SortOrder = { key: "name", descending: false };
    expect(names(sortEntries(given.map((n) => entry(n)), order))).toEqual(expected);
  });

  it("turns the order round on the same column and starts ascending on another", () => {
    const byName: SortOrder = { key: "name", descending: false };
    expect(nextSort(byName, "name")).toEqual({ key: "name", descending: true });
    expect(nextSort({ key: "name", descending: true }, "size")).toEqual({ key: "size", descending: false });
  });
});

describe("filtering", () => {
  it.each<[string, boolean, string[]]>([
    ["", false, ["b.txt", "Zeta", "a.log", "alpha", "C.md"]],
    ["", true, names(ENTRIES)],
    ["  A ", false, ["Zeta", "a.log", "alpha"]],
    ["hid", false, []],
    ["hid", true, [".hidden"]],
  ])("filter %j with hidden files %s", (filter, showHidden, expected) => {
    expect(names(visibleEntries(ENTRIES, filter, showHidden))).toEqual(expected);
  });
});

describe("selection", () => {
  const rows = sortEntries(ENTRIES, { key: "name", descending: false });
  const selectedNames = (s: { selected: Set<string> }) => rows.filter((e) => s.selected.has(e.path)).map((e) => e.name);

  it("selects one row with a plain click, toggles with Ctrl and spans with Shift", () => {
    let s = clickRow(EMPTY_SELECTION, rows, 1, { shift: false, ctrl: false });
    expect(selectedNames(s)).toEqual(["Zeta"]);
    s = clickRow(s, rows, 4, { shift: true, ctrl: false });
    expect(selectedNames(s)).toEqual(["Zeta", ".hidden", "a.log", "b.txt"]);
    // Shift again spans from the same anchor, replacing the range.
    s = clickRow(s, rows, 0, { shift: true, ctrl: false });
    expect(selectedNames(s)).toEqual(["alpha", "Zeta"]);
    s = clickRow(s, rows, 5, { shift: false, ctrl: true });
    expect(selectedNames(s)).toEqual(["alpha", "Zeta", "C.md"]);
    s = clickRow(s, rows, 1, { shift: false, ctrl: true });
    expect(selectedNames(s)).toEqual(["alpha", "C.md"]);
    // Ctrl+Shift adds a range to what is selected.
    s = clickRow(s, rows, 3, { shift: true, ctrl: true });
    expect(selectedNames(s)).toEqual(["alpha", "Zeta", ".hidden", "a.log", "C.md"]);
  });

  it("moves the cursor within the rows and stretches with Shift", () => {
    let s = moveCursor(EMPTY_SELECTION, rows, 1, false);
    expect(s.cursor).toBe(0);
    s = moveCursor(s, rows, -5, false);
    expect(s.cursor).toBe(0);
    s = moveCursor(s, rows, 2, true);
    expect(selectedNames(s)).toEqual(["alpha", "Zeta", ".hidden"]);
    s = moveCursor(s, rows, 100, false);
    expect([s.cursor, selectedNames(s)]).toEqual([5, ["C.md"]]);
    expect(moveCursor(EMPTY_SELECTION, rows, -1, false).cursor).toBe(5);
    expect(moveCursor(s, [], 1, false)).toEqual(EMPTY_SELECTION);
  });

  it("selects all rows and keeps what survives a new listing", () => {
    const all = selectAll(rows, moveCursor(EMPTY_SELECTION, rows, 3, false));
    expect(all.selected.size).toBe(rows.length);
    const after = rows.filter((e) => e.name !== "alpha");
    const kept = keepSelection(all, rows, after);
    expect(kept.selected.size).toBe(rows.length - 1);
    expect(after[kept.cursor].name).toBe(rows[all.cursor].name);
  });
});

describe("type-ahead", () => {
  const rows = sortEntries(ENTRIES, { key: "name", descending: false });
  it.each<[string, number, string | null]>([
    ["a", 0, "alpha"],
    ["a", 1, "a.log"],
    ["A.L", 0, "a.log"],
    ["c", 5, "C.md"],
    ["z", 3, "Zeta"],
    ["q", 0, null],
    ["", 0, null],
  ])("%j from row %i finds %s", (typed, from, expected) => {
    const at = typeAheadIndex(rows, typed, from);
    expect(at < 0 ? null : rows[at].name).toBe(expected);
  });
});

describe("paths and modes", () => {
  it("splits a path into crumbs from the root", () => {
    expect(breadcrumbs("/home/u/src/")).toEqual([
      { label: "/", path: "/" },
      { label: "home", path: "/home" },
      { label: "u", path: "/home/u" },
      { label: "src", path: "/home/u/src" },
    ]);
    expect(breadcrumbs("/")).toEqual([{ label: "/", path: "/" }]);
  });

  it.each<[string, number | null]>([
    ["rwxr-xr-x", 0o755],
    ["rw-------", 0o600],
    ["---------", 0],
    ["rwxr-xr-", null],
    ["rwxr-xr-s", null],
  ])("reads %s as a mode", (text, mode) => {
    expect(modeOf(text)).toBe(mode);
  });

  it.each<[string, number | null]>([
    ["755", 0o755],
    [" 0644 ", 0o644],
    ["888", null],
    ["7777", null],
    ["", null],
  ])("parses %j as an octal mode", (text, mode) => {
    expect(parseOctalMode(text)).toBe(mode);
  });
});

describe("names for new and renamed items", () => {
  const here = [entry("notes.txt"), entry("src", { isDir: true })];
  it.each<[string, string, DirEntry | null, string | null]>([
    ["a free name", "new.txt", null, null],
    ["a taken file name", "notes.txt", null, "“notes.txt” already exists in this folder."],
    ["a taken folder name, with spaces around", " src ", null, "“src” already exists in this folder."],
    ["another case of a taken name", "Notes.txt", null, null],
    ["a rename onto another item", "src", here[0], "“src” already exists in this folder."],
    ["a rename to the same name", "notes.txt", here[0], null],
    ["a path", "a/b", null, "A name cannot hold “/”."],
    ["nothing", "  ", null, "Give a name."],
  ])("%s", (_what, name, renaming, problem) => {
    expect(nameProblem(here, name, renaming)).toBe(problem);
  });
});
