import { describe, expect, it } from "vitest";
import type { NoteMeta } from "../commands/notes";
import { linkChoices, linkTarget, openWikiLink, resolveLink, slugify } from "./links";

const meta = (path: string, title: string): NoteMeta => ({
  path,
  slug: slugify(path.split("/").pop()!.replace(/\.md$/, "")),
  title,
  size: 0,
  createdAt: 0,
  updatedAt: 0,
  tags: [],
  excerpt: null,
});

const NOTES = [
  meta("Project Plan.md", "Project Plan"),
  meta("a -- b.md", "Dashes"),
  meta("work/plan.md", "Work plan"),
  meta("home/plan.md", "Home plan"),
  meta("ideas.md", "Brainstorm"),
];

describe("slugs", () => {
  it.each([
    ["My Photo (1)", "my-photo-1"],
    ["a -- b", "a-b"],
    ["__init__", "__init__"],
    ["ÜNÏCÖDÉ", "ünïcödé"],
    ["???", ""],
  ])("%s gives %s", (text, slug) => {
    expect(slugify(text)).toBe(slug);
  });
});

describe("link resolution", () => {
  it.each([
    ["Project Plan", "Project Plan.md"],
    ["  project plan ", "Project Plan.md"],
    ["project-plan", "Project Plan.md"],
    ["a -- b", "a -- b.md"],
    ["a -- b.md", "a -- b.md"],
    ["plan", "work/plan.md"],
    ["home/plan", "home/plan.md"],
    ["nothing", null],
    ["", null],
  ])("%s finds %s", (target, path) => {
    expect(resolveLink(target, NOTES)).toBe(path);
  });

  it("writes a target that finds the note again", () => {
    for (const n of NOTES) expect(resolveLink(linkTarget(n, NOTES), NOTES)).toBe(n.path);
    expect(linkTarget(NOTES[0], NOTES)).toBe("Project Plan");
    expect(linkTarget(NOTES[3], NOTES)).toBe("home/plan");
  });
});

describe("link completion", () => {
  it.each([
    ["see [[Pro", { from: 6, query: "Pro" }],
    ["[[", { from: 2, query: "" }],
    ["done [[x]] and ", null],
    ["[[a|label", null],
    ["[[a\nb", null],
    ["no link", null],
  ])("%j before the cursor", (before, open) => {
    expect(openWikiLink(before)).toEqual(open);
  });

  it("offers matching notes, those that start with the text first, never the note itself", () => {
    const choices = linkChoices("plan", NOTES, "work/plan.md");
    expect(choices.map((c) => c.detail)).toEqual(["home/plan.md", "Project Plan.md"]);
    expect(choices[0].insert).toBe("home/plan]]");
    expect(linkChoices("storm", NOTES, null).map((c) => c.insert)).toEqual(["ideas]]"]);
    expect(linkChoices("", NOTES, null)).toHaveLength(NOTES.length);
    expect(linkChoices("zzz", NOTES, null)).toEqual([]);
  });
});
