import { describe, expect, it } from "vitest";
import { groupByFile, highlight, SearchTicket } from "./searchResults";

describe("search results", () => {
  it("groups hits by file in the order found", () => {
    const m = (path: string, line: number) => ({ path, line, column: 1, text: "t" });
    const groups = groupByFile([m("b.ts", 3), m("a.ts", 1), m("b.ts", 9)]);
    expect(groups.map((g) => [g.path, g.hits.map((h) => h.line)])).toEqual([
      ["b.ts", [3, 9]],
      ["a.ts", [1]],
    ]);
  });

  it.each<[string, string, boolean, [string, string, string]]>([
    ["const Needle = 1;", "needle", false, ["const ", "Needle", " = 1;"]],
    ["no hit here", "zzz", false, ["no hit here", "", ""]],
    ["value = 42;", "\\d+", true, ["value = ", "42", ";"]],
    ["broken (", "(", true, ["broken (", "", ""]],
    ["empty match", "x*", true, ["empty match", "", ""]],
  ])("marks %j for %j (regex %s)", (text, query, regex, parts) => {
    expect(highlight(text, query, regex)).toEqual(parts);
  });

  it("knows an abandoned or older search is stale", () => {
    const t = new SearchTicket();
    const first = t.next();
    const second = t.next();
    expect([t.isCurrent(first), t.isCurrent(second)]).toEqual([false, true]);
    t.abandon();
    expect(t.isCurrent(second)).toBe(false);
  });
});
