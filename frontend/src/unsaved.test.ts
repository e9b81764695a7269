import { describe, expect, it } from "vitest";
import { markUnsaved, quitQuestion, unsavedWork } from "./unsaved";

describe("unsaved work", () => {
  it("keeps one entry per owner until it is taken away", () => {
    markUnsaved("editor-1", "“/a.txt”");
    markUnsaved("editor-2", "“/b.txt”");
    markUnsaved("editor-1", "“/a2.txt”");
    expect(unsavedWork()).toEqual(["“/a2.txt”", "“/b.txt”"]);
    markUnsaved("editor-1", null);
    markUnsaved("editor-2", null);
    expect(unsavedWork()).toEqual([]);
  });

  it.each<[string, number, boolean, string[], string | null]>([
    ["nothing", 0, true, [], null],
    ["sessions, asked for", 2, true, [], "2 sessions are still running. Quit anyway?"],
    ["sessions, not asked for", 2, false, [], null],
    ["an unsaved file even when sessions are not asked for", 1, false, ["“/a.txt”"], "“/a.txt” has unsaved changes. Quit anyway?"],
    ["both", 1, true, ["“/a.txt”", "“/b.txt”"], "2 files have unsaved changes: “/a.txt”, “/b.txt”. 1 session is still running. Quit anyway?"],
  ])("asks about %s", (_what, running, ask, work, question) => {
    expect(quitQuestion(running, ask, work)).toBe(question);
  });
});
