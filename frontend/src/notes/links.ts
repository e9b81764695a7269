// Links between notes: [[wiki links]] and (#note:...) links resolve as the notes index
// resolves them, and the editor completes a [[ from the known notes.

import type { NoteMeta } from "../commands/notes";
import { stemOf } from "./tree";

// Letters, digits and '_' lower-cased; every run of anything else one '-', none at the ends.
export function slugify(text: string): string {
  let out = "";
  let afterSeparator = true;
  for (const ch of text) {
    if (/[\p{Alphabetic}\p{N}_]/u.test(ch)) {
      out += [...ch.toLowerCase()][0];
      afterSeparator = false;
    } else {
      if (!afterSeparator) out += "-";
      afterSeparator = true;
    }
  }
  return out.replace(/-+$/, "");
}

interface Linkable {
  path: string;
  slug: string;
}

// The note a link target names: first by slug, then by path with or without ".md".
export function resolveLink(target: string, notes: Linkable[]): string | null {
  const k = target.trim().toLowerCase();
  if (!k) return null;
  const s = k.replace(/ /g, "-");
  const bySlug = notes.find((n) => n.slug.toLowerCase() === s);
  if (bySlug) return bySlug.path;
  const byPath = notes.find((n) => {
    const p = n.path.toLowerCase();
    return p === k || p === `${k}.md`;
  });
  return byPath?.path ?? null;
}

// What to write between [[ and ]] so that the link finds this note: its name when that is
// unambiguous, else its path without ".md".
export function linkTarget(note: Linkable, notes: Linkable[]): string {
  const stem = stemOf(note.path);
  if (resolveLink(stem, notes) === note.path) return stem;
  return note.path.replace(/\.md$/, "");
}

// An unfinished [[ before the cursor: where its text starts and what has been typed.
export function openWikiLink(before: string): { from: number; query: string } | null {
  const m = /\[\[([^[\]|\n]*)$/.exec(before);
  if (!m) return null;
  return { from: m.index + 2, query: m[1] };
}

export interface LinkChoice {
  label: string;
  detail: string;
  insert: string;
}

// Notes whose title, name or path holds the typed text; titles that start with it first.
export function linkChoices(query: string, notes: NoteMeta[], self: string | null): LinkChoice[] {
  const q = query.trim().toLowerCase();
  const scored: Array<{ score: number; choice: LinkChoice }> = [];
  for (const n of notes) {
    if (n.path === self) continue;
    const title = n.title.toLowerCase();
    const hay = [title, stemOf(n.path).toLowerCase(), n.path.toLowerCase()];
    let score: number;
    if (!q) score = 2;
    else if (hay.some((h) => h.startsWith(q))) score = 0;
    else if (hay.some((h) => h.includes(q))) score = 1;
    else continue;
    scored.push({ score, choice: { label: n.title, detail: n.path, insert: `${linkTarget(n, notes)}]]` } });
  }
  scored.sort((a, b) => a.score - b.score || a.choice.label.localeCompare(b.choice.label));
  return scored.map((s) => s.choice);
}
