import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { windowControls } from "../bridge";
import { useMaximized } from "../hooks/useMaximized";
import { ContextMenu } from "./ContextMenu";
import type { SessionPhase } from "../terminal";

export interface TabInfo {
  id: string;
  title: string;
  phase: SessionPhase;
}

export interface PageButton {
  id: string;
  title: string;
  place: "start" | "end";
}

// The window has no system frame: this bar carries the tabs, the drag strips and the
// window's own controls. Elements marked data-drag-region move the window (a double click
// toggles maximize); the bridge handles those presses itself.
// Buttons that keep the keyboard where it is (in the terminal) when pressed.
const keepFocus = (e: React.MouseEvent) => e.preventDefault();

export function TitleBar(props: {
  pages: PageButton[];
  tabs: TabInfo[];
  active: string;
  onSelect: (id: string) => void;
  onCloseTab: (id: string) => void;
  onCloseOthers: (id: string) => void;
  onDuplicate: (id: string) => void;
  // An SFTP pane on the tab's connection, for tabs that have one.
  onFiles?: ((id: string) => void) | null;
  hasFiles?: (id: string) => boolean;
  onNewTab: () => void;
  onCloseWindow: () => void;
  // Opens the native application menu at this point of the page.
  onMenu?: (at: { x: number; y: number }) => void;
  onSnippets?: () => void;
  error: string | null;
}) {
  const [maximized, setMaximized] = useMaximized();
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);

  const toggle = () => {
    const op = maximized ? windowControls.unmaximize() : windowControls.maximize();
    op.then(() => setMaximized(!maximized)).catch(() => undefined);
  };

  const pageButton = (p: PageButton) => (
    <button key={p.id} className={props.active === p.id ? "tab page-tab active" : "tab page-tab"} onClick={() => props.onSelect(p.id)}>
      {p.title}
    </button>
  );

  return (
    <header className="titlebar" data-drag-region="true">
      <div className="brand" data-drag-region="true">
        {props.onMenu ? (
          <button
            className="logo app-menu"
            aria-label="Menu"
            title="Menu"
            onMouseDown={keepFocus}
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              props.onMenu?.({ x: r.left, y: r.bottom });
            }}
          >
            &gt;
          </button>
        ) : (
          <span className="logo">&gt;</span>
        )}
      </div>
      <nav className="tabs" data-drag-region="true">
        {props.pages.filter((p) => p.place === "start").map(pageButton)}
        <TabStrip tabs={props.tabs} active={props.active} onSelect={props.onSelect} onCloseTab={props.onCloseTab} onMenu={(id, x, y) => setMenu({ id, x, y })} />
        <button className="tab new-tab" aria-label="New tab" title="New local terminal" onClick={props.onNewTab}>
          +
        </button>
        {props.onSnippets && props.tabs.length > 0 && (
          <button className="tab page-tab" title="Send a snippet to the terminal (Ctrl+Shift+P)" onMouseDown={keepFocus} onClick={props.onSnippets}>
            Run snippet
          </button>
        )}
      </nav>
      <div className="drag-strip" data-drag-region="true" />
      {props.error && <span className="titlebar-error">{props.error}</span>}
      {props.pages.filter((p) => p.place === "end").map(pageButton)}
      <div className="window-controls">
        <button aria-label="Minimize" title="Minimize" onMouseDown={keepFocus} onClick={() => windowControls.minimize().catch(() => undefined)}>
          &#x2013;
        </button>
        <button aria-label={maximized ? "Restore" : "Maximize"} title={maximized ? "Restore" : "Maximize"} onMouseDown={keepFocus} onClick={toggle}>
          {maximized ? "\u2750" : "\u25a1"}
        </button>
        <button className="close" aria-label="Close" title="Close" onMouseDown={keepFocus} onClick={props.onCloseWindow}>
          &#x2715;
        </button>
      </div>
      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          onClose={closeMenu}
          items={[
            { label: "Close", run: () => props.onCloseTab(menu.id) },
            { label: "Close others", run: () => props.onCloseOthers(menu.id) },
            { label: "Duplicate", run: () => props.onDuplicate(menu.id) },
            ...(props.onFiles && props.hasFiles?.(menu.id) ? [{ label: "Files", run: () => props.onFiles?.(menu.id) }] : []),
          ]}
        />
      )}
    </header>
  );
}

// The terminal tabs: they shrink to a minimum width, then scroll (the wheel over them, or the
// arrows that show while some are out of sight); the shown tab is scrolled into view.
function TabStrip(props: {
  tabs: TabInfo[];
  active: string;
  onSelect: (id: string) => void;
  onCloseTab: (id: string) => void;
  onMenu: (id: string, x: number, y: number) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [hidden, setHidden] = useState({ before: false, after: false });

  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const before = el.scrollLeft > 0;
    const after = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
    setHidden((h) => (h.before === before && h.after === after ? h : { before, after }));
  }, []);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure]);
  useLayoutEffect(measure, [props.tabs.length, measure]);

  useEffect(() => {
    const el = scroller.current?.querySelector<HTMLElement>(`[data-tab-id="${CSS.escape(props.active)}"]`);
    el?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }, [props.active, props.tabs.length]);

  const scrollBy = (dx: number) => scroller.current?.scrollBy({ left: dx });
  if (props.tabs.length === 0) return null;
  return (
    <div className="tab-strip">
      {(hidden.before || hidden.after) && (
        <button className="tab tab-scroll" aria-label="Scroll the tabs left" disabled={!hidden.before} onMouseDown={keepFocus} onClick={() => scrollBy(-160)}>
          ‹
        </button>
      )}
      <div
        ref={scroller}
        className="tab-scroller"
        onScroll={measure}
        onWheel={(e) => {
          const dx = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
          if (dx) scroller.current?.scrollBy({ left: dx });
        }}
      >
        {props.tabs.map((t) => (
          <div
            key={t.id}
            data-tab-id={t.id}
            className={props.active === t.id ? "tab term-tab active" : "tab term-tab"}
            onMouseDown={(e) => e.button === 1 && props.onCloseTab(t.id)}
            onContextMenu={(e) => {
              e.preventDefault();
              props.onMenu(t.id, e.clientX, e.clientY);
            }}
          >
            <button className="tab-label" title={t.title} onMouseDown={keepFocus} onClick={() => props.onSelect(t.id)}>
              <span className={`dot ${t.phase}`} />
              <span className="tab-text">{t.title}</span>
            </button>
            <button className="tab-close" aria-label={`Close ${t.title}`} onClick={() => props.onCloseTab(t.id)}>
              ×
            </button>
          </div>
        ))}
      </div>
      {(hidden.before || hidden.after) && (
        <button className="tab tab-scroll" aria-label="Scroll the tabs right" disabled={!hidden.after} onMouseDown={keepFocus} onClick={() => scrollBy(160)}>
          ›
        </button>
      )}
    </div>
  );
}
