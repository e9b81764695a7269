// The open tabs, the shown tab or page, and the terminal engines of the tabs.

import { useCallback, useRef, useState } from "react";
import { newId } from "../ids";
import {
  HOME,
  steppedActive,
  withOthersClosed,
  withTabClosed,
  withTabOpened,
  withTabPatched,
  withStartupView,
  type NewTab,
  type Tab,
  type TabsState,
} from "../tabs";
import type { TerminalEngine } from "../terminal";

export function useTabs() {
  const [state, setState] = useState<TabsState>({ tabs: [], active: HOME });
  const engines = useRef(new Map<string, TerminalEngine>());
  const stateRef = useRef(state);
  stateRef.current = state;

  const setActive = useCallback((active: string) => setState((s) => ({ ...s, active })), []);
  const showAtStartup = useCallback((view: string) => setState((s) => withStartupView(s, view)), []);
  const step = useCallback((by: 1 | -1) => setState((s) => ({ ...s, active: steppedActive(s, by) })), []);
  const openTab = useCallback((tab: NewTab) => {
    const id = newId();
    setState((s) => withTabOpened(s, id, tab));
    return id;
  }, []);
  const closeTabNow = useCallback((id: string) => setState((s) => withTabClosed(s, id)), []);
  const closeOthers = useCallback((keep: string) => setState((s) => withOthersClosed(s, keep)), []);
  const patchTab = useCallback(
    (id: string, patch: Partial<Pick<Tab, "shellTitle" | "phase">>) => setState((s) => withTabPatched(s, id, patch)),
    [],
  );
  const register = useCallback((id: string, engine: TerminalEngine | null) => {
    if (engine) engines.current.set(id, engine);
    else engines.current.delete(id);
  }, []);
  const engineOf = useCallback((id: string) => engines.current.get(id) ?? null, []);
  // Gives the keyboard back to the shown terminal once the current event is done.
  const focusActive = useCallback(() => {
    setTimeout(() => engines.current.get(stateRef.current.active)?.focus(), 0);
  }, []);

  return {
    tabs: state.tabs,
    active: state.active,
    activeTab: state.tabs.find((t) => t.id === state.active) ?? null,
    setActive,
    showAtStartup,
    step,
    openTab,
    closeTabNow,
    closeOthers,
    patchTab,
    register,
    engineOf,
    focusActive,
  };
}
