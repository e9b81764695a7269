// Keyboard shortcuts: the saved `shortcuts` override the defaults per action.

import type { AppShortcut } from "./types";

export type ShortcutAction =
  | "newTab"
  | "closeTab"
  | "nextTab"
  | "previousTab"
  | "newConnection"
  | "copy"
  | "paste";

export const SHORTCUT_LABELS: Record<ShortcutAction, string> = {
  newTab: "New local tab",
  closeTab: "Close tab",
  nextTab: "Next tab",
  previousTab: "Previous tab",
  newConnection: "New connection",
  copy: "Copy from terminal",
  paste: "Paste into terminal",
};

export const DEFAULT_SHORTCUTS: Record<ShortcutAction, string[]> = {
  newTab: ["Ctrl+Shift+T"],
  closeTab: ["Ctrl+Shift+W"],
  nextTab: ["Ctrl+Tab", "Ctrl+PageDown"],
  previousTab: ["Ctrl+Shift+Tab", "Ctrl+PageUp"],
  newConnection: ["Ctrl+Shift+N"],
  copy: ["Ctrl+Shift+C"],
  paste: ["Ctrl+Shift+V"],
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
