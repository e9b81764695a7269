// The open terminal tabs and which tab or page is shown, as plain state.

import type { SessionPhase, SessionSpec } from "./terminal";

export interface Tab {
  id: string;
  kind: "local" | "ssh";
  name: string;
  shellTitle: string | null;
  spec: SessionSpec;
  connectionId: string | null;
  describe: string;
  phase: SessionPhase;
}

export type NewTab = Omit<Tab, "id" | "shellTitle" | "phase">;

export interface TabsState {
  tabs: Tab[];
  // A tab id or a page id.
  active: string;
}

export const HOME = "home";

export function withTabOpened(state: TabsState, id: string, tab: NewTab): TabsState {
  return { tabs: [...state.tabs, { ...tab, id, shellTitle: null, phase: "starting" }], active: id };
}

// A closed active tab hands over to the tab that takes its place, else the one before it,
// else the home page.
export function withTabClosed(state: TabsState, id: string): TabsState {
  const at = state.tabs.findIndex((t) => t.id === id);
  if (at < 0) return state;
  const tabs = state.tabs.filter((t) => t.id !== id);
  if (state.active !== id) return { tabs, active: state.active };
  return { tabs, active: tabs[Math.min(at, tabs.length - 1)]?.id ?? HOME };
}

export function withTabPatched(state: TabsState, id: string, patch: Partial<Pick<Tab, "shellTitle" | "phase">>): TabsState {
  return { ...state, tabs: state.tabs.map((t) => (t.id === id ? { ...t, ...patch } : t)) };
}

// Next and previous tab go round the home page and the tabs; other pages count as home.
export function steppedActive(state: TabsState, step: 1 | -1): string {
  const order = [HOME, ...state.tabs.map((t) => t.id)];
  const at = Math.max(0, order.indexOf(state.active));
  return order[(at + step + order.length) % order.length];
}

// The saved start-up view is shown once the start-up ends, unless the user has shown a tab or
// another page meanwhile (a tab opened by its key while the window starts stays in front).
export function withStartupView(state: TabsState, view: string): TabsState {
  return state.active === HOME ? { ...state, active: view } : state;
}

export function withOthersClosed(state: TabsState, keep: string): TabsState {
  const tabs = state.tabs.filter((t) => t.id === keep);
  return { tabs, active: tabs.length > 0 ? keep : HOME };
}
