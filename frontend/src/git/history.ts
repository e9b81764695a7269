// The history list as pages of git_log: which page to ask for next, how an answer joins the
// list (with its graph rows), and which rows a scrolled viewport shows. Answers for an older
// scope or an outdated offset are dropped.

import type { GitLogEntry, GitLogPage } from "../commands/git";
import { emptyGraph, layoutPage, type GraphRow, type GraphState } from "./graph";

export const PAGE_SIZE = 200;

export interface HistoryState {
  scope: string;
  // Bumped by every restart; an answer carries the generation it was asked for.
  generation: number;
  entries: GitLogEntry[];
  rows: GraphRow[];
  graph: GraphState;
  seen: Set<string>;
  loading: boolean;
  done: boolean;
  error: string | null;
}

export function startHistory(scope: string, generation: number): HistoryState {
  return { scope, generation, entries: [], rows: [], graph: emptyGraph(), seen: new Set(), loading: false, done: false, error: null };
}

// The page after the loaded ones, or null while one is on its way or the list is complete.
export function nextPage(state: HistoryState): GitLogPage | null {
  if (state.loading || state.done || state.error) return null;
  return { limit: PAGE_SIZE, skip: state.entries.length, scope: state.scope };
}

export function pageRequested(state: HistoryState): HistoryState {
  return { ...state, loading: true, error: null };
}

export function pageArrived(state: HistoryState, generation: number, skip: number, page: GitLogEntry[]): HistoryState {
  if (generation !== state.generation || skip !== state.entries.length) return state;
  // A commit made between two pages shifts the offsets: a commit already listed is not listed twice.
  const fresh = page.filter((e) => !state.seen.has(e.sha));
  const laid = layoutPage(state.graph, fresh);
  const seen = new Set(state.seen);
  fresh.forEach((e) => seen.add(e.sha));
  return {
    ...state,
    entries: [...state.entries, ...fresh],
    rows: [...state.rows, ...laid.rows],
    graph: laid.state,
    seen,
    loading: false,
    done: page.length < PAGE_SIZE,
  };
}

export function pageFailed(state: HistoryState, generation: number, error: string): HistoryState {
  if (generation !== state.generation) return state;
  return { ...state, loading: false, error };
}

// Rows to render for a viewport, with some rows above and below so a quick scroll shows no gap.
export function visibleRange(scrollTop: number, viewport: number, rowHeight: number, count: number, overscan = 10): { first: number; last: number } {
  if (count === 0) return { first: 0, last: -1 };
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count - 1, Math.ceil((scrollTop + viewport) / rowHeight) + overscan);
  return { first, last: Math.max(first, last) };
}

// The next page is fetched while the viewport is still a page's worth of rows from the end.
export function wantsMore(state: HistoryState, lastVisible: number): boolean {
  return nextPage(state) !== null && lastVisible >= state.entries.length - PAGE_SIZE / 2;
}

// History scopes as git_log reads them.
export function branchScope(kind: "branch" | "remote", name: string): string {
  return `branch:${kind}:${name}`;
}

export function branchesScope(items: Array<{ kind: "branch" | "remote"; name: string } | "current">): string {
  if (items.length === 0) return "all";
  return `branches:${items.map((i) => (i === "current" ? "current" : `${i.kind}:${i.name}`)).join(",")}`;
}
