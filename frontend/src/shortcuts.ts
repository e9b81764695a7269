// Keyboard shortcuts: the saved `shortcuts` override the defaults per action.

import type { AppShortcut } from "./types";

export type ShortcutAction =
  | "newTab"
  | "closeTab"
  | "nextTab"
  | "previousTab"
  | "newConnection"
  | "copy"
  | "paste"
  | "snippets"
  | "appMenu";

export const SHORTCUT_LABELS: Record<ShortcutAction, string> = {
  newTab: "New local tab",
  closeTab: "Close tab",
  nextTab: "Next tab",
  previousTab: "Previous tab",
  newConnection: "New connection",
  copy: "Copy from terminal",
  paste: "Paste into terminal",
  snippets: "Snippet palette",
  appMenu: "Application menu",
};

export const DEFAULT_SHORTCUTS: Record<ShortcutAction, string[]> = {
  newTab: ["Ctrl+Shift+T"],
  closeTab: ["Ctrl+Shift+W"],
  nextTab: ["Ctrl+Tab", "Ctrl+PageDown"],
  previousTab: ["Ctrl+Shift+Tab", "Ctrl+PageUp"],
  newConnection: ["Ctrl+Shift+N"],
  copy: ["Ctrl+Shift+C"],
  paste: ["Ctrl+Shift+V"],
  snippets: ["Ctrl+Shift+P"],
  // No key by default: Alt and F10 belong to the programs in the terminal.
  appMenu: [],
};

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

const ALIASES: Record<string, string> = {
  control: "ctrl",
  cmd: "meta",
  command: "meta",
  super: "meta",
  option: "alt",
  esc: "escape",
  pgdown: "pagedown",
  pgup: "pageup",
  plus: "+",
};

interface Combo {
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  meta: boolean;
  key: string;
}

export function parseCombo(text: string): Combo | null {
  const parts = text
    .split("+")
    .map((p) => p.trim().toLowerCase())
    .map((p) => ALIASES[p] ?? p);
  // "Ctrl++" splits into an empty last part: the key is "+".
  if (text.trim().endsWith("++")) {
    parts.splice(parts.length - 2, 2, "+");
  }
  const combo: Combo = { ctrl: false, shift: false, alt: false, meta: false, key: "" };
  for (const p of parts) {
    if (p === "ctrl" || p === "shift" || p === "alt" || p === "meta") combo[p] = true;
    else if (p && !combo.key) combo.key = p;
    else return null;
  }
  return combo.key ? combo : null;
}

function eventKey(e: KeyLike): string {
  const k = e.key.toLowerCase();
  return k === " " ? "space" : k;
}

export function matchesCombo(text: string, e: KeyLike): boolean {
  const combo = parseCombo(text);
  if (!combo) return false;
  return (
    combo.ctrl === e.ctrlKey &&
    combo.shift === e.shiftKey &&
    combo.alt === e.altKey &&
    combo.meta === e.metaKey &&
    combo.key === eventKey(e)
  );
}

export function resolveShortcuts(saved: AppShortcut[] | undefined): Record<ShortcutAction, string[]> {
  const out = { ...DEFAULT_SHORTCUTS };
  for (const s of saved ?? []) {
    if (s.action in out) out[s.action as ShortcutAction] = s.keys;
  }
  return out;
}

export function actionFor(map: Record<ShortcutAction, string[]>, e: KeyLike): ShortcutAction | null {
  for (const [action, keys] of Object.entries(map) as Array<[ShortcutAction, string[]]>) {
    if (keys.some((k) => matchesCombo(k, e))) return action;
  }
  return null;
}

// Saved form: only the actions that differ from the defaults.
export function shortcutsToSave(map: Record<ShortcutAction, string[]>): AppShortcut[] {
  return (Object.keys(map) as ShortcutAction[])
    .filter((a) => map[a].join("|") !== DEFAULT_SHORTCUTS[a].join("|"))
    .map((a) => ({ action: a, keys: map[a] }));
}

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "CapsLock", "OS", "Super", "Hyper"]);

// The combination a key press makes, in the saved spelling ("Ctrl+Shift+T"); null for a press
// of a modifier alone.
export function comboFromEvent(e: KeyLike): string | null {
  if (MODIFIER_KEYS.has(e.key) || e.key === "Dead" || e.key === "Unidentified") return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Meta");
  const key = e.key === " " ? "Space" : e.key === "+" ? "Plus" : e.key.length === 1 ? e.key.toUpperCase() : e.key;
  parts.push(key);
  return parts.join("+");
}

const NAMED_KEYS = new Set([
  "tab", "enter", "escape", "space", "backspace", "delete", "insert", "home", "end", "pageup", "pagedown",
  "arrowup", "arrowdown", "arrowleft", "arrowright", "contextmenu", "pause", "printscreen",
]);

// A key as key presses name it (lower-cased): one character, a named key or F1 to F24.
function isKeyName(key: string): boolean {
  return [...key].length === 1 || NAMED_KEYS.has(key) || /^f([1-9]|1[0-9]|2[0-4])$/.test(key);
}

// Splits a field's text into combinations; answers the first problem, or null when all parse.
// An action that has no key by default may be left without one.
export function shortcutProblem(text: string, mayBeEmpty = false): string | null {
  const combos = splitShortcutText(text);
  if (combos.length === 0) return mayBeEmpty ? null : "Enter at least one key combination, or reset to the default";
  const bad = combos.find((c) => !isKeyName(parseCombo(c)?.key ?? ""));
  return bad === undefined ? null : `"${bad}" is not a key combination`;
}

export function splitShortcutText(text: string): string[] {
  // "Ctrl+," keeps its comma: a comma right after a "+" is the key itself.
  return text
    .split(/(?<!\+),/)
    .map((k) => k.trim())
    .filter(Boolean);
}
