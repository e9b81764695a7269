import { describe, expect, it } from "vitest";
import { draftOf, findSnippets, parseTags, snippetInput, snippetLines, validateSnippet, withoutSnippet, withSnippet } from "./snippets";
import type { Snippet, VashelConfig } from "./types";

const base: VashelConfig = { version: 2, groups: [], connections: [] };
const LIST: Snippet[] = [
  { id: "1", label: "Disk usage", tags: ["ops"], command: "df -h", description: "per file system" },
  { id: "2", label: "Restart web", tags: ["ops", "web"], command: "sudo systemctl restart nginx" },
  { id: "3", label: "Deploy", tags: [], command: "git pull\nmake install\n" },
];

describe("sending a snippet", () => {
  it.each([
    ["df -h", true, "df -h\r"],
    ["df -h", false, "df -h"],
    ["git pull\nmake install\n", true, "git pull\rmake install\r"],
    ["a\r\nb\rc", false, "a\rb\rc"],
    ["echo done\n\n\n", true, "echo done\r"],
  ])("%j (run %s) types %j", (command, run, keys) => {
    expect(snippetInput(command, run)).toBe(keys);
  });

  it("shows a multi-line command line by line", () => {
    expect(snippetLines("git pull\r\nmake install\n")).toEqual(["git pull", "make install"]);
  });
});

describe("finding snippets", () => {
  it.each([
    ["", ["1", "2", "3"]],
    ["ops", ["1", "2"]],
    ["ops nginx", ["2"]],
    ["FILE SYSTEM", ["1"]],
    ["make", ["3"]],
    ["nothing", []],
  ])("%j finds %j", (query, ids) => {
    expect(findSnippets(LIST, query).map((s) => s.id)).toEqual(ids);
  });
});

describe("editing snippets", () => {
  it("adds, replaces in place and removes", () => {
    const added = withSnippet({ ...base, snippets: LIST }, { id: null, label: " Uptime ", command: "uptime", description: " ", tags: "ops, , ops,sys" });
    const fresh = added.snippets![3];
    expect(fresh).toEqual({ id: fresh.id, label: "Uptime", tags: ["ops", "sys"], command: "uptime" });
    expect(fresh.id).toBeTruthy();
    const edited = withSnippet(added, { ...draftOf(LIST[1]), command: "sudo systemctl reload nginx" });
    expect(edited.snippets!.map((s) => s.id)).toEqual(["1", "2", "3", fresh.id]);
    expect(edited.snippets![1]).toEqual({ id: "2", label: "Restart web", tags: ["ops", "web"], command: "sudo systemctl reload nginx" });
    expect(withoutSnippet(edited, "2").snippets!.map((s) => s.id)).toEqual(["1", "3", fresh.id]);
    expect(withSnippet(base, draftOf(null)).snippets).toHaveLength(1);
  });

  it.each([
    [{ label: "", command: "x" }, "Label is required"],
    [{ label: "x", command: "  " }, "Command is required"],
    [{ label: "x", command: "y" }, null],
  ])("checks %j", (fields, problem) => {
    expect(validateSnippet({ ...draftOf(null), ...fields })).toBe(problem);
  });

  it("keeps the command as typed and reads tags from a comma list", () => {
    expect(draftOf(LIST[0]).tags).toBe("ops");
    expect(parseTags(" a,b , a,,")).toEqual(["a", "b"]);
  });
});
