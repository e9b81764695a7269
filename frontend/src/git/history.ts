// The history list as pages of git_log: which page to ask for next, how an answer joins the
// list (with its graph rows), and which rows a scrolled viewport shows. Answers for an older
// scope or an outdated offset are dropped.

import type { GitLogEntry, GitLogPage, GitRefLabel } from "../commands/git";
import { emptyGraph, layoutPage, type GraphRow, type GraphState } from "./graph";

export const PAGE_SIZE = 200;

// One answered page: the commits it added (those not listed already) and their graph rows.
export interface HistoryPage {
  start: number;
  entries: GitLogEntry[];
  rows: GraphRow[];
}

// The list is kept as its pages, so joining a page costs the page and not the whole list.
export interface HistoryState {
  scope: string;
  // Bumped by every restart; an answer carries the generation it was asked for.
  generation: number;
  pages: HistoryPage[];
  count: number;
  // How many commits git has answered so far (listed or dropped as already listed).
  answered: number;
  graph: GraphState;
  tags: GitRefLabel[];
  loading: boolean;
  done: boolean;
  error: string | null;
}

export function startHistory(scope: string, generation: number): HistoryState {
  return { scope, generation, pages: [], count: 0, answered: 0, graph: emptyGraph(), tags: [], loading: false, done: false, error: null };
}

// The page after the loaded ones, or null while one is on its way or the list is complete.
export function nextPage(state: HistoryState): GitLogPage | null {
  if (state.loading || state.done || state.error) return null;
  return { limit: PAGE_SIZE, skip: state.answered, scope: state.scope };
}

export function pageRequested(state: HistoryState): HistoryState {
  return { ...state, loading: true, error: null };
}

export function pageArrived(state: HistoryState, generation: number, skip: number, page: GitLogEntry[]): HistoryState {
  if (generation !== state.generation || skip !== state.answered) return state;
  // Commits made between two pages shift git's offsets: the first commits of this page may be
  // the last ones of the page before, and are not listed twice.
  const last = state.pages[state.pages.length - 1];
  const known = new Set(last ? last.entries.map((e) => e.sha) : []);
  const fresh = page.filter((e) => !known.has(e.sha));
  const laid = layoutPage(state.graph, fresh);
  const newTags = fresh.flatMap((e) => e.refs.filter((r) => r.kind === "tag"));
  return {
    ...state,
    pages: fresh.length > 0 ? [...state.pages, { start: state.count, entries: fresh, rows: laid.rows }] : state.pages,
    count: state.count + fresh.length,
    answered: state.answered + page.length,
    graph: laid.state,
    tags: newTags.length > 0 ? [...state.tags, ...newTags] : state.tags,
    loading: false,
    done: page.length < PAGE_SIZE,
  };
}

export function pageFailed(state: HistoryState, generation: number, error: string): HistoryState {
  if (generation !== state.generation) return state;
  return { ...state, loading: false, error };
}

// The commit at a place in the list with its graph row.
export function commitAt(state: HistoryState, index: number): { entry: GitLogEntry; row: GraphRow } | null {
  if (index < 0 || index >= state.count) return null;
  let lo = 0;
  let hi = state.pages.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (state.pages[mid].start <= index) lo = mid;
    else hi = mid - 1;
  }
  const page = state.pages[lo];
  return { entry: page.entries[index - page.start], row: page.rows[index - page.start] };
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
  return nextPage(state) !== null && lastVisible >= state.count - PAGE_SIZE / 2;
}

// History scopes as git_log reads them.
export function branchScope(kind: "branch" | "remote", name: string): string {
  return `branch:${kind}:${name}`;
}

export function branchesScope(items: Array<{ kind: "branch" | "remote"; name: string } | "current">): string {
  if (items.length === 0) return "all";
  return `branches:${items.map((i) => (i === "current" ? "current" : `${i.kind}:${i.name}`)).join(",")}`;
}
