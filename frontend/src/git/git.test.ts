import { describe, expect, it } from "vitest";
import type { GitChangedFile, GitLogEntry } from "../commands/git";
import { diffMode, patchSlice } from "./diff";
import { emptyGraph, layoutPage, type GraphCommit } from "./graph";
import { branchesScope, branchScope, commitAt, type HistoryState, nextPage, PAGE_SIZE, pageArrived, pageFailed, pageRequested, startHistory, visibleRange, wantsMore } from "./history";
import { readRecent, RECENT_LIMIT, withRecent, writeRecent } from "./recent";
import { discardEntries, flatItems, groupChanges, keepSelection, stagePaths, stepSelection, summaryHint, unstagePaths } from "./status";

function file(xy: string, path: string, originalPath: string | null = null): GitChangedFile {
  const [x, y] = [xy[0], xy[1]];
  const untracked = xy === "??";
  return {
    path,
    originalPath,
    indexStatus: x,
    worktreeStatus: y,
    staged: x !== " " && !untracked,
    unstaged: y !== " ",
    untracked,
    statusLabel: "",
  };
}

describe("changes grouping", () => {
  const files = [
    file(" M", "a.txt"),
    file("MM", "b.txt"),
    file("A ", "c.txt"),
    file(" D", "d.txt"),
    file("R ", "new.txt", "old.txt"),
    file("UU", "e.txt"),
    file("AA", "f.txt"),
    file("??", "g.txt"),
  ];
  const groups = groupChanges(files);

  it("puts each file in its groups with the group's letter", () => {
    expect(groups.map((g) => [g.id, g.items.map((i) => `${i.letter} ${i.file.path}`)])).toEqual([
      ["conflicted", ["U e.txt", "U f.txt"]],
      ["staged", ["M b.txt", "A c.txt", "R new.txt"]],
      ["unstaged", ["M a.txt", "M b.txt", "D d.txt"]],
      ["untracked", ["? g.txt"]],
    ]);
    expect(groups.find((g) => g.id === "staged")!.items.every((i) => i.staged)).toBe(true);
  });

  it("leaves empty groups out", () => {
    expect(groupChanges([file("??", "x")]).map((g) => g.id)).toEqual(["untracked"]);
    expect(groupChanges([])).toEqual([]);
  });

  it("sends the paths each action needs", () => {
    const all = flatItems(groups);
    // A staged rename leaves the index under both of its names.
    expect(unstagePaths(all)).toEqual(["b.txt", "c.txt", "new.txt", "old.txt"]);
    expect(stagePaths(all)).toEqual(["e.txt", "f.txt", "a.txt", "b.txt", "d.txt", "g.txt"]);
    expect(discardEntries(all)).toEqual([
      { path: "a.txt", untracked: false },
      { path: "b.txt", untracked: false },
      { path: "d.txt", untracked: false },
      { path: "g.txt", untracked: true },
    ]);
  });

  it("keeps the selection on its row or the row that took its place", () => {
    const before = flatItems(groupChanges([file(" M", "a"), file(" M", "b"), file(" M", "c")]));
    const after = flatItems(groupChanges([file("M ", "a"), file(" M", "b"), file(" M", "c")]));
    expect(keepSelection(before, "unstaged:b", after)).toBe("unstaged:b");
    // a was staged: its place in the list is now b's.
    expect(keepSelection(before, "unstaged:a", after)).toBe("unstaged:b");
    expect(keepSelection(before, "unstaged:c", after.slice(0, 1))).toBe("staged:a");
    expect(keepSelection(before, "unstaged:a", [])).toBeNull();
    expect(stepSelection(after, "unstaged:c", 1)).toBe("unstaged:c");
    expect(stepSelection(after, null, 1)).toBe("staged:a");
    expect(stepSelection(after, "unstaged:b", -1)).toBe("staged:a");
  });

  it.each([
    ["fix", 3, "ok"],
    ["  x".padEnd(53, "y") + "\nbody", 51, "long"],
    ["z".repeat(73), 73, "too-long"],
  ])("hints the summary length of %j", (message, length, level) => {
    expect(summaryHint(message)).toEqual({ length, level });
  });
});

// Commits as "sha:parent,parent" in git's order.
function commits(spec: string): GraphCommit[] {
  return spec.split(" ").map((c) => {
    const [sha, parents] = c.split(":");
    return { sha, parents: parents ? parents.split(",") : [] };
  });
}

describe("graph lanes", () => {
  it.each([
    ["linear", "c:b b:a a", [0, 0, 0], [["0>0"], ["0>0"], []]],
    ["merge", "m:a,b b:a a", [0, 1, 0], [["0>0", "0>1"], ["0>0", "1>0"], []]],
    ["octopus", "o:a,b,c c:a b:a a", [0, 2, 1, 0], [["0>0", "0>1", "0>2"], ["0>0", "1>1", "2>0"], ["0>0", "1>0"], []]],
    // The third lane joins the first across the second, which runs on.
    ["crossing lanes", "x:p y:q z:p q:p p", [0, 1, 2, 1, 0], [["0>0"], ["0>0", "1>1"], ["0>0", "1>1", "2>0"], ["0>0", "1>0"], []]],
    // Two heads, the first ending at a root: its lane is taken by the next new head.
    ["lane reuse", "a b:c c d:e e", [0, 0, 0, 0, 0], [[], ["0>0"], [], ["0>0"], []]],
  ])("%s", (_name, spec, lanes, downs) => {
    const { rows } = layoutPage(emptyGraph(), commits(spec));
    expect(rows.map((r) => r.lane)).toEqual(lanes);
    expect(rows.map((r) => r.down.map((l) => `${l.from}>${l.to}`).sort())).toEqual(downs.map((d) => [...d].sort()));
  });

  it("joins a second child to the lane already running to its parent", () => {
    const { rows } = layoutPage(emptyGraph(), commits("x:p y:p p"));
    expect(rows[1]).toMatchObject({ lane: 1, width: 2 });
    expect(rows[1].down.map((l) => `${l.from}>${l.to}`)).toEqual(["0>0", "1>0"]);
    expect(rows[2].up.map((l) => `${l.from}>${l.to}`)).toEqual(["0>0"]);
  });

  it("gives the same rows page by page as all at once", () => {
    const all = commits("m:a,b n:b b:c a:c c:d,e e:d d");
    const whole = layoutPage(emptyGraph(), all).rows;
    const first = layoutPage(emptyGraph(), all.slice(0, 3));
    const second = layoutPage(first.state, all.slice(3));
    expect([...first.rows, ...second.rows]).toEqual(whole);
  });
});

function entries(from: number, count: number): GitLogEntry[] {
  return Array.from({ length: count }, (_, i) => ({
    sha: `s${from + i}`,
    shortSha: `s${from + i}`,
    author: "a",
    authorEmail: "a@x",
    timestampSecs: 0,
    parents: [`s${from + i + 1}`],
    subject: "",
    filesChanged: 0,
    insertions: 0,
    deletions: 0,
    refs: [],
  }));
}

const listed = (s: HistoryState) => Array.from({ length: s.count }, (_, i) => commitAt(s, i)!.entry.sha);

describe("history paging", () => {
  it("asks for page after page until a short one", () => {
    let s = startHistory("all", 1);
    expect(nextPage(s)).toEqual({ limit: PAGE_SIZE, skip: 0, scope: "all" });
    s = pageRequested(s);
    expect(nextPage(s)).toBeNull();
    s = pageArrived(s, 1, 0, entries(0, PAGE_SIZE));
    expect(nextPage(s)).toEqual({ limit: PAGE_SIZE, skip: PAGE_SIZE, scope: "all" });
    s = pageArrived(pageRequested(s), 1, PAGE_SIZE, entries(PAGE_SIZE, 5));
    expect(listed(s)).toEqual(entries(0, PAGE_SIZE + 5).map((e) => e.sha));
    expect(commitAt(s, PAGE_SIZE + 4)?.row.lane).toBe(0);
    expect(commitAt(s, PAGE_SIZE + 5)).toBeNull();
    expect(s.done).toBe(true);
    expect(nextPage(s)).toBeNull();
  });

  it("collects the tags of the listed commits", () => {
    const page = entries(0, 3);
    page[1].refs = [{ name: "v1", kind: "tag" }, { name: "main", kind: "branch" }];
    const s = pageArrived(pageRequested(startHistory("all", 1)), 1, 0, page);
    expect(s.tags).toEqual([{ name: "v1", kind: "tag" }]);
  });

  it("drops answers of an older scope or offset and commits already listed", () => {
    let s = pageRequested(startHistory("current", 2));
    expect(pageArrived(s, 1, 0, entries(0, 3))).toBe(s);
    s = pageArrived(s, 2, 0, entries(0, PAGE_SIZE));
    expect(pageArrived(s, 2, 0, entries(0, 3))).toBe(s);
    // A new commit moved every offset by one: the first commit of the next page is known.
    s = pageArrived(pageRequested(s), 2, PAGE_SIZE, entries(PAGE_SIZE - 1, PAGE_SIZE));
    expect(listed(s).slice(PAGE_SIZE - 2, PAGE_SIZE + 1)).toEqual([`s${PAGE_SIZE - 2}`, `s${PAGE_SIZE - 1}`, `s${PAGE_SIZE}`]);
    expect(new Set(listed(s)).size).toBe(s.count);
    expect(s.count).toBe(2 * PAGE_SIZE - 1);
    // The next page starts after everything git answered, duplicates included.
    expect(nextPage(s)?.skip).toBe(2 * PAGE_SIZE);
  });

  it("stops on an error until restarted", () => {
    let s = pageFailed(pageRequested(startHistory("all", 3)), 3, "git log failed: x");
    expect(s.error).toBe("git log failed: x");
    expect(nextPage(s)).toBeNull();
    expect(pageFailed(s, 2, "old")).toBe(s);
  });

  it("renders only the rows around the viewport", () => {
    expect(visibleRange(0, 260, 26, 100_000, 5)).toEqual({ first: 0, last: 15 });
    expect(visibleRange(26 * 50_000, 260, 26, 100_000, 5)).toEqual({ first: 49_995, last: 50_015 });
    expect(visibleRange(26 * 99_999, 260, 26, 100_000, 5)).toEqual({ first: 99_994, last: 99_999 });
    expect(visibleRange(0, 260, 26, 0)).toEqual({ first: 0, last: -1 });
  });

  it.each([
    [[], "all"],
    [["current", { kind: "branch", name: "main" }], "branches:current,branch:main"],
    [[{ kind: "remote", name: "origin/dev" }], "branches:remote:origin/dev"],
  ] as const)("names the scope of %j as git_log reads it", (items, scope) => {
    expect(branchesScope([...items])).toBe(scope);
  });

  it("names one branch's scope with its kind", () => {
    expect(branchScope("branch", "main")).toBe("branch:branch:main");
    expect(branchScope("remote", "origin/main")).toBe("branch:remote:origin/main");
  });

  it("fetches ahead while the viewport nears the end", () => {
    const s = pageArrived(pageRequested(startHistory("all", 1)), 1, 0, entries(0, PAGE_SIZE));
    expect(wantsMore(s, 20)).toBe(false);
    expect(wantsMore(s, PAGE_SIZE - 10)).toBe(true);
    expect(wantsMore(pageRequested(s), PAGE_SIZE - 10)).toBe(false);
  });
});

describe("diffs and recent repositories", () => {
  const content = (a: string, b: string, isBinary = false) => ({ originalContent: a, modifiedContent: b, isBinary, fallbackPatch: "", truncated: false });

  it.each([
    ["a small text", content("a\n", "b\n"), "merge"],
    ["a binary file", content("", "", true), "binary"],
    ["a long text", content("x".repeat(300_000), "y".repeat(300_000)), "patch"],
    ["many lines", content("\n".repeat(6_000), "\n".repeat(6_000)), "patch"],
  ])("shows %s as %s", (_name, c, mode) => {
    expect(diffMode(c)).toBe(mode);
  });

  it("shows a patch in slices", () => {
    expect(patchSlice("a\nb\nc\n", 2)).toEqual({ lines: ["a", "b"], left: 1 });
    expect(patchSlice("", 2)).toEqual({ lines: [], left: 0 });
  });

  it("keeps the newest repositories first, once each", () => {
    let list: string[] = [];
    for (let i = 0; i < RECENT_LIMIT + 2; i++) list = withRecent(list, `/r${i}`);
    list = withRecent(list, "/r5");
    expect(list[0]).toBe("/r5");
    expect(list).toHaveLength(RECENT_LIMIT);
    expect(list.filter((r) => r === "/r5")).toHaveLength(1);
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) } as Storage;
    writeRecent(storage, list);
    expect(readRecent(storage)).toEqual(list);
    store.set("vashel.git.recentRepositories", "{broken");
    expect(readRecent(storage)).toEqual([]);
  });
});
