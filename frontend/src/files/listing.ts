// What a pane shows of a listing: sorting by a column, the filter box, hidden files, the
// selection rules of the keyboard and the mouse, type-ahead and the breadcrumbs.

import type { DirEntry } from "./types";

export type SortKey = "name" | "size" | "modified" | "permissions";

export interface SortOrder {
  key: SortKey;
  descending: boolean;
}

// A name as the parts a natural order compares: runs of digits and the text between them,
// lower-cased, so "f2" comes before "f10".
type NameKey = string[];
type Keys = (e: DirEntry) => NameKey;

export function naturalKey(name: string): NameKey {
  return name.toLowerCase().split(/(\d+)/).filter((part) => part !== "");
}

const isDigit = (part: string) => part.charCodeAt(0) >= 48 && part.charCodeAt(0) <= 57;

// Digit runs compare by their value (any length), then the one with fewer leading zeros first.
export function compareNatural(a: NameKey, b: NameKey): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (isDigit(x) && isDigit(y)) {
      const vx = x.replace(/^0+(?=\d)/, "");
      const vy = y.replace(/^0+(?=\d)/, "");
      if (vx.length !== vy.length) return vx.length - vy.length;
      if (vx !== vy) return vx < vy ? -1 : 1;
      if (x.length !== y.length) return x.length - y.length;
      continue;
    }
    return x < y ? -1 : 1;
  }
  return a.length - b.length;
}

function compareNames(keys: Keys, a: DirEntry, b: DirEntry): number {
  return compareNatural(keys(a), keys(b));
}

function compareBy(key: SortKey, keys: Keys, a: DirEntry, b: DirEntry): number {
  switch (key) {
    case "size":
      return (a.size ?? -1) - (b.size ?? -1);
    case "modified":
      return (a.modifiedMs ?? -1) - (b.modifiedMs ?? -1);
    case "permissions":
      return (a.permissions ?? "").localeCompare(b.permissions ?? "");
    case "name":
      return compareNames(keys, a, b);
  }
}

// Folders always come first; ties of the column fall back to the name, in natural order. The
// names' keys are made once per entry, so a folder of 100,000 entries sorts quickly.
export function sortEntries(entries: DirEntry[], order: SortOrder): DirEntry[] {
  const sign = order.descending ? -1 : 1;
  const names = new Map(entries.map((e) => [e, naturalKey(e.name)]));
  const keys: Keys = (e) => names.get(e)!;
  return [...entries].sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
    const byKey = compareBy(order.key, keys, a, b);
    return sign * (byKey !== 0 ? byKey : compareNames(keys, a, b));
  });
}

// The same column again turns the order round; another column starts ascending.
export function nextSort(order: SortOrder, key: SortKey): SortOrder {
  return order.key === key ? { key, descending: !order.descending } : { key, descending: false };
}

export function isHidden(entry: DirEntry): boolean {
  return entry.name.startsWith(".");
}

// The filter matches anywhere in the name, without regard to case.
export function visibleEntries(entries: DirEntry[], filter: string, showHidden: boolean): DirEntry[] {
  const needle = filter.trim().toLowerCase();
  return entries.filter((e) => (showHidden || !isHidden(e)) && (!needle || e.name.toLowerCase().includes(needle)));
}

export interface Selection {
  // Paths of the selected entries.
  selected: Set<string>;
  // The row the keyboard is on, and where a Shift range starts.
  cursor: number;
  anchor: number;
}

export const EMPTY_SELECTION: Selection = { selected: new Set(), cursor: -1, anchor: -1 };

function range(rows: DirEntry[], from: number, to: number): Set<string> {
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  return new Set(rows.slice(Math.max(lo, 0), hi + 1).map((e) => e.path));
}

// A click: alone it selects the row, with Ctrl it adds or removes it, with Shift it selects
// from the anchor to the row (with Ctrl as well, adding that range to the selection).
export function clickRow(sel: Selection, rows: DirEntry[], index: number, mods: { shift: boolean; ctrl: boolean }): Selection {
  if (index < 0 || index >= rows.length) return sel;
  const path = rows[index].path;
  if (mods.shift && sel.anchor >= 0) {
    const span = range(rows, sel.anchor, index);
    const selected = mods.ctrl ? new Set([...sel.selected, ...span]) : span;
    return { selected, cursor: index, anchor: sel.anchor };
  }
  if (mods.ctrl) {
    const selected = new Set(sel.selected);
    if (selected.has(path)) selected.delete(path);
    else selected.add(path);
    return { selected, cursor: index, anchor: index };
  }
  return { selected: new Set([path]), cursor: index, anchor: index };
}

// Arrow keys, Home, End and Page keys move the cursor by `delta` rows (clamped); with Shift the
// selection stretches from the anchor.
export function moveCursor(sel: Selection, rows: DirEntry[], delta: number, shift: boolean): Selection {
  if (rows.length === 0) return EMPTY_SELECTION;
  const from = sel.cursor < 0 ? (delta > 0 ? -1 : rows.length) : sel.cursor;
  const index = Math.min(rows.length - 1, Math.max(0, from + delta));
  if (shift) {
    const anchor = sel.anchor >= 0 ? sel.anchor : index;
    return { selected: range(rows, anchor, index), cursor: index, anchor };
  }
  return { selected: new Set([rows[index].path]), cursor: index, anchor: index };
}

export function selectAll(rows: DirEntry[], sel: Selection): Selection {
  return { selected: new Set(rows.map((e) => e.path)), cursor: sel.cursor, anchor: sel.anchor };
}

// After a new listing: keeps what still exists and puts the cursor on the same entry.
export function keepSelection(sel: Selection, before: DirEntry[], rows: DirEntry[]): Selection {
  const present = new Set(rows.map((e) => e.path));
  const selected = new Set([...sel.selected].filter((p) => present.has(p)));
  const cursorPath = before[sel.cursor]?.path;
  const cursor = cursorPath === undefined ? -1 : rows.findIndex((e) => e.path === cursorPath);
  return { selected, cursor, anchor: cursor };
}

export function selectedEntries(rows: DirEntry[], sel: Selection): DirEntry[] {
  return rows.filter((e) => sel.selected.has(e.path));
}

// Type-ahead: the first row at or after `from` whose name starts with the typed text, going
// round to the top; -1 when none does.
export function typeAheadIndex(rows: DirEntry[], typed: string, from: number): number {
  const needle = typed.toLowerCase();
  if (!needle) return -1;
  for (let i = 0; i < rows.length; i++) {
    const at = (Math.max(from, 0) + i) % rows.length;
    if (rows[at].name.toLowerCase().startsWith(needle)) return at;
  }
  return -1;
}

export interface Crumb {
  label: string;
  path: string;
}

// Breadcrumbs of a "/"-separated path, the root first.
export function breadcrumbs(path: string): Crumb[] {
  const parts = path.split("/").filter(Boolean);
  const crumbs: Crumb[] = [{ label: "/", path: "/" }];
  parts.forEach((part, i) => crumbs.push({ label: part, path: "/" + parts.slice(0, i + 1).join("/") }));
  return crumbs;
}

export function joinPath(dir: string, name: string): string {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

export function formatSize(size: number | null): string {
  if (size === null) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = size;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${size} B` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

export function formatTime(ms: number | null): string {
  if (ms === null) return "";
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// "rwxr-xr-x" as a mode number, or null for any other text.
export function modeOf(permissions: string): number | null {
  if (!/^[r-][w-][x-][r-][w-][x-][r-][w-][x-]$/.test(permissions)) return null;
  let mode = 0;
  for (const c of permissions) mode = (mode << 1) | (c === "-" ? 0 : 1);
  return mode;
}

// An octal text such as "755" or "0644" as a mode number, or null.
export function parseOctalMode(text: string): number | null {
  const t = text.trim();
  return /^0?[0-7]{3}$/.test(t) ? parseInt(t, 8) : null;
}

// Why a new or changed name cannot be used in the listed folder, or null: a name that is taken
// is refused here, before the server answers with an error of its own protocol.
export function nameProblem(entries: DirEntry[], name: string, renaming: DirEntry | null = null): string | null {
  const wanted = name.trim();
  if (!wanted) return "Give a name.";
  if (wanted.includes("/")) return "A name cannot hold “/”.";
  if (renaming && wanted === renaming.name) return null;
  return entries.some((e) => e.name === wanted) ? `“${wanted}” already exists in this folder.` : null;
}
