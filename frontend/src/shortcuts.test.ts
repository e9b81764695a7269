import { describe, expect, it } from "vitest";
import {
  actionFor,
  comboFromEvent,
  matchesCombo,
  resolveShortcuts,
  shortcutProblem,
  shortcutsToSave,
  splitShortcutText,
  type KeyLike,
} from "./shortcuts";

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

describe("recording and checking shortcut fields", () => {
  it.each<[KeyLike, string | null]>([
    [key("t", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+T"],
    [key("T", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+T"],
    [key("PageDown", { ctrlKey: true }), "Ctrl+PageDown"],
    [key(" ", { altKey: true }), "Alt+Space"],
    [key("+", { ctrlKey: true }), "Ctrl+Plus"],
    [key("F5"), "F5"],
    [key("Shift", { shiftKey: true }), null],
    [key("Control", { ctrlKey: true }), null],
  ])("records %o as %s, which matches the same press", (press, combo) => {
    expect(comboFromEvent(press)).toBe(combo);
    if (combo) expect(matchesCombo(combo, press)).toBe(true);
  });

  it.each<[string, string | null]>([
    ["Ctrl+Shift+T", null],
    ["Ctrl+Tab, Ctrl+PageDown", null],
    ["Ctrl+,", null],
    ["", "Enter at least one key combination, or reset to the default"],
    ["hello world", '"hello world" is not a key combination'],
    ["Ctrl+Shift", '"Ctrl+Shift" is not a key combination'],
    ["Ctrl+T, Ctrl+A+B", '"Ctrl+A+B" is not a key combination'],
  ])("checks %j", (text, problem) => {
    expect(shortcutProblem(text)).toBe(problem);
  });

  it("lets the application menu, which has no default key, stay without one", () => {
    expect(resolveShortcuts(undefined).appMenu).toEqual([]);
    expect(shortcutProblem("", true)).toBeNull();
    expect(shortcutProblem("Ctrl+Nope+X", true)).toBe('"Ctrl+Nope+X" is not a key combination');
    const map = resolveShortcuts([{ action: "appMenu", keys: ["Ctrl+Shift+M"] }]);
    expect(actionFor(map, key("M", { ctrlKey: true, shiftKey: true }))).toBe("appMenu");
    expect(actionFor(resolveShortcuts(undefined), key("F10"))).toBeNull();
    expect(shortcutsToSave(map)).toEqual([{ action: "appMenu", keys: ["Ctrl+Shift+M"] }]);
  });

  it("keeps a comma that is the key itself", () => {
    expect(splitShortcutText("Ctrl+,, Ctrl+Shift+P")).toEqual(["Ctrl+,", "Ctrl+Shift+P"]);
  });
});
