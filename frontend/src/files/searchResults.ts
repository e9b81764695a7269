// The search panel: hits grouped by file, files by path and hits by line and column (the
// search's own order depends on which of its threads finished first), and the part of a line
// that matched.

import type { SearchMatch } from "./types";

export const SEARCH_HIT_LIMIT = 500;

export interface FileHits {
  path: string;
  hits: SearchMatch[];
}

export function groupByFile(matches: SearchMatch[]): FileHits[] {
  const groups = new Map<string, SearchMatch[]>();
  for (const m of matches) {
    const list = groups.get(m.path);
    if (list) list.push(m);
    else groups.set(m.path, [m]);
  }
  return [...groups]
    .sort(([x], [y]) => (x < y ? -1 : x > y ? 1 : 0))
    .map(([path, hits]) => ({ path, hits: hits.sort((a, b) => a.line - b.line || a.column - b.column) }));
}

// The shown line split around the first match of the query: before, match, after. The line is
// trimmed, so the hit's column does not point into it; the query is looked for again (without
// regard to case, or as the regular expression). A line without it is shown whole.
export function highlight(text: string, query: string, regex: boolean): [string, string, string] {
  let at = -1;
  let length = 0;
  if (regex) {
    try {
      const m = new RegExp(query).exec(text);
      if (m && m[0].length > 0) {
        at = m.index;
        length = m[0].length;
      }
    } catch {
      at = -1;
    }
  } else if (query) {
    at = text.toLowerCase().indexOf(query.toLowerCase());
    length = query.length;
  }
  if (at < 0) return [text, "", ""];
  return [text.slice(0, at), text.slice(at, at + length), text.slice(at + length)];
}

// A search answers once; a newer search, or leaving, makes the older answer stale.
export class SearchTicket {
  private current = 0;
  next(): number {
    return ++this.current;
  }
  abandon(): void {
    this.current++;
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.current;
  }
}

export function joinRoot(root: string, relative: string): string {
  return root.endsWith("/") ? root + relative : `${root}/${relative}`;
}
