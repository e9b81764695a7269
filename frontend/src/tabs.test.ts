import { describe, expect, it } from "vitest";
import {
  HOME,
  steppedActive,
  withOthersClosed,
  withStartupView,
  withTabClosed,
  withTabOpened,
  withTabPatched,
  type NewTab,
  type TabsState,
} from "./tabs";

const local: NewTab = { kind: "local", name: "bash", spec: { kind: "local" }, connectionId: null, describe: "bash" };

function state(ids: string[], active: string): TabsState {
  return { tabs: ids.map((id) => ({ ...local, id, shellTitle: null, phase: "starting" as const })), active };
}

describe("tabs", () => {
  it("opens a tab as the shown one, starting", () => {
    const s = withTabOpened(state(["a"], HOME), "b", local);
    expect(s.active).toBe("b");
    expect(s.tabs.map((t) => [t.id, t.phase])).toEqual([
      ["a", "starting"],
      ["b", "starting"],
    ]);
  });

  it.each([
    ["the middle active tab", ["a", "b", "c"], "b", "b", "c"],
    ["the last active tab", ["a", "b", "c"], "c", "c", "b"],
    ["the only tab", ["a"], "a", "a", HOME],
    ["a tab in the background", ["a", "b"], "a", "b", "a"],
    ["a tab while a page is shown", ["a"], "settings", "a", "settings"],
  ])("closing %s shows the right one", (_what, ids, active, closed, shown) => {
    const s = withTabClosed(state(ids, active), closed);
    expect(s.active).toBe(shown);
    expect(s.tabs.map((t) => t.id)).toEqual(ids.filter((id) => id !== closed));
  });

  it("keeps the state when the closed tab is already gone", () => {
    const s = state(["a"], "a");
    expect(withTabClosed(s, "zz")).toBe(s);
  });

  it.each([
    [HOME, 1, "a"],
    ["b", 1, HOME],
    [HOME, -1, "b"],
    ["a", -1, HOME],
    ["forwards", 1, "a"],
  ] as const)("steps from %s by %d to %s", (active, step, next) => {
    expect(steppedActive(state(["a", "b"], active), step)).toBe(next);
  });

  it("patches one tab only", () => {
    const s = withTabPatched(state(["a", "b"], "a"), "b", { phase: "ready", shellTitle: "vim" });
    expect(s.tabs.map((t) => [t.phase, t.shellTitle])).toEqual([
      ["starting", null],
      ["ready", "vim"],
    ]);
  });

  it("closes the others and shows the one kept", () => {
    const s = withOthersClosed(state(["a", "b", "c"], "a"), "b");
    expect(s).toMatchObject({ active: "b" });
    expect(s.tabs.map((t) => t.id)).toEqual(["b"]);
  });

  it.each([
    ["nothing was shown meanwhile", state([], HOME), "database", "database"],
    ["a tab was opened while the window started", withTabOpened(state([], HOME), "t", local), "database", "t"],
    ["the user went to another page", state([], "files"), "database", "files"],
    ["the view is home", withTabOpened(state([], HOME), "t", local), HOME, "t"],
  ])("the start-up view is shown when %s", (_what, before, view, shown) => {
    const s = withStartupView(before, view);
    expect(s.active).toBe(shown);
    expect(s.tabs).toEqual(before.tabs);
  });
});
