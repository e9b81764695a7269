import { describe, expect, it } from "vitest";
import { planTransfer, uniqueName, type ConflictChoice } from "./conflicts";

describe("conflicts", () => {
  it.each<[string, string[], string]>([
    ["a.txt", [], "a.txt"],
    ["a.txt", ["a.txt"], "a (1).txt"],
    ["a.txt", ["a.txt", "a (1).txt"], "a (2).txt"],
    ["Makefile", ["Makefile"], "Makefile (1)"],
    [".env", [".env"], ".env (1)"],
    ["x.tar.gz", ["x.tar.gz"], "x.tar (1).gz"],
  ])("%s among %j becomes %s", (name, taken, expected) => {
    expect(uniqueName(name, new Set(taken))).toBe(expected);
  });

  async function plan(items: string[], existing: string[], answers: Array<ConflictChoice | null>) {
    const asked: string[] = [];
    const result = await planTransfer(items, (n) => n, existing, async (name) => {
      asked.push(name);
      return answers.shift() ?? null;
    });
    return { asked, result: result?.map((p) => `${p.item}${p.destName ? ` -> ${p.destName}` : ""}`) ?? null };
  }

  it.each<[string, Array<ConflictChoice | null>, string[], string[] | null]>([
    ["one choice per item", [{ action: "overwrite", applyToAll: false }, { action: "skip", applyToAll: false }], ["a", "b"], ["a", "c"]],
    ["a choice for all", [{ action: "skip", applyToAll: true }], ["a"], ["c"]],
    ["renames for all", [{ action: "rename", applyToAll: true }], ["a"], ["a -> a (1)", "b -> b (1)", "c"]],
    ["a cancel", [{ action: "overwrite", applyToAll: false }, null], ["a", "b"], null],
  ])("plans %s", async (_name, answers, asked, expected) => {
    const r = await plan(["a", "b", "c"], ["a", "b", "a (1)"], answers);
    expect(r.asked).toEqual(asked);
    if (expected) expected = expected.map((e) => (e === "a -> a (1)" ? "a -> a (2)" : e));
    expect(r.result).toEqual(expected);
  });

  it("asks nothing when no name is taken, and counts names it gave itself", async () => {
    expect(await plan(["a", "b"], [], [])).toEqual({ asked: [], result: ["a", "b"] });
    // Two items of the same name: the second conflicts with the first.
    const r = await plan(["a", "a"], [], [{ action: "rename", applyToAll: false }]);
    expect(r.result).toEqual(["a", "a -> a (1)"]);
  });
});
