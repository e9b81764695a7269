// The pages besides the terminal tabs, each mounted when first shown and kept mounted (hidden)
// while the window lives, so an open editor, the panes' folders or a console's result are still
// there when the user comes back. A page that is loaded on first open suspends inside its own
// slot. The keyboard goes back to where it was in a page when the page is shown again.

import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

const Shown = createContext(true);

// Whether the page around the caller is the one shown: window-wide keys and refreshes of a
// hidden page wait until it is shown again.
export function usePageShown(): boolean {
  return useContext(Shown);
}

function Slot(props: { shown: boolean; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const focused = useRef<HTMLElement | null>(null);
  // Before the slot hides, remember what had the keyboard inside it.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const remember = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement) focused.current = e.target;
    };
    // What took the keyboard while the page mounted (an autofocus field) came before this.
    if (document.activeElement instanceof HTMLElement && el.contains(document.activeElement)) focused.current = document.activeElement;
    el.addEventListener("focusin", remember);
    return () => el.removeEventListener("focusin", remember);
  }, []);
  useEffect(() => {
    if (!props.shown) return;
    const el = focused.current;
    if (el && el.isConnected && box.current?.contains(el)) el.focus({ preventScroll: true });
  }, [props.shown]);
  return (
    <div ref={box} className="page-slot" hidden={!props.shown}>
      <Shown.Provider value={props.shown}>{props.children}</Shown.Provider>
    </div>
  );
}

export function PageSlots<Page extends { id: string }>(props: {
  pages: Page[];
  active: string;
  render: (page: Page) => ReactNode;
}) {
  const [opened, setOpened] = useState<string[]>([]);
  const isPage = props.pages.some((p) => p.id === props.active);
  useEffect(() => {
    if (isPage && !opened.includes(props.active)) setOpened((o) => [...o, props.active]);
  }, [props.active, isPage, opened]);
  // The page about to open renders in the same pass, not one paint later.
  const mounted = isPage && !opened.includes(props.active) ? [...opened, props.active] : opened;
  return (
    <>
      {props.pages
        .filter((p) => mounted.includes(p.id))
        .map((p) => (
          <Slot key={p.id} shown={p.id === props.active}>
            {props.render(p)}
          </Slot>
        ))}
    </>
  );
}
