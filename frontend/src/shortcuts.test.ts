import { describe, expect, it } from "vitest";
import { actionFor, matchesCombo, resolveShortcuts, shortcutsToSave, type KeyLike } from "./shortcuts";

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe("shortcuts", () => {
  it.each<[string, KeyLike, boolean]>([
    ["Ctrl+Shift+T", key("T", { ctrlKey: true, shiftKey: true }), true],
    ["Ctrl+Shift+T", key("t", { ctrlKey: true }), false],
    ["ctrl+tab", key("Tab", { ctrlKey: true }), true],
    ["Ctrl+Tab", key("Tab", { ctrlKey: true, shiftKey: true }), false],
    ["Alt+Space", key(" ", { altKey: true }), true],
    ["Ctrl++", key("+", { ctrlKey: true }), true],
    ["Control+PgDown", key("PageDown", { ctrlKey: true }), true],
    ["Ctrl+", key("a", { ctrlKey: true }), false],
  ])("%s against %o is %s", (combo, event, expected) => {
    expect(matchesCombo(combo, event)).toBe(expected);
  });

  it("lets saved shortcuts replace the defaults per action and saves only the changes", () => {
    const map = resolveShortcuts([
      { action: "newTab", keys: ["Alt+T"] },
      { action: "unknownAction", keys: ["F1"] },
    ]);
    expect(actionFor(map, key("t", { altKey: true }))).toBe("newTab");
    expect(actionFor(map, key("T", { ctrlKey: true, shiftKey: true }))).toBeNull();
    expect(actionFor(map, key("W", { ctrlKey: true, shiftKey: true }))).toBe("closeTab");
    expect(shortcutsToSave(map)).toEqual([{ action: "newTab", keys: ["Alt+T"] }]);
  });
});
