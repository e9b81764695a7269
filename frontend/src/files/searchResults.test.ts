import { describe, expect, it } from "vitest";
import { groupByFile, highlight, SearchTicket } from "./searchResults";

describe("search results", () => {
  it("groups hits by file, files by path and hits by line and column, whatever the order found", () => {
    const m = (path: string, line: number, column = 1) => ({ path, line, column, text: "t" });
    const found = [m("src/b.ts", 9), m("src/a.ts", 1), m("src/b.ts", 3, 7), m("lib/z.ts", 2), m("src/b.ts", 3, 2), m("src/b.ts", 10)];
    const shown = (list: typeof found) => groupByFile(list).map((g) => [g.path, g.hits.map((h) => `${h.line}:${h.column}`)]);
    expect(shown(found)).toEqual([
      ["lib/z.ts", ["2:1"]],
      ["src/a.ts", ["1:1"]],
      ["src/b.ts", ["3:2", "3:7", "9:1", "10:1"]],
    ]);
    expect(shown([...found].reverse())).toEqual(shown(found));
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
