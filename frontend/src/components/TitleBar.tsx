import { useCallback, useState } from "react";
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
        {props.tabs.map((t) => (
          <div
            key={t.id}
            className={props.active === t.id ? "tab active" : "tab"}
            onMouseDown={(e) => e.button === 1 && props.onCloseTab(t.id)}
            onContextMenu={(e) => {
              e.preventDefault();
              setMenu({ id: t.id, x: e.clientX, y: e.clientY });
            }}
          >
            <button className="tab-label" title={t.title} onMouseDown={keepFocus} onClick={() => props.onSelect(t.id)}>
              <span className={`dot ${t.phase}`} />
              {t.title}
            </button>
            <button className="tab-close" aria-label={`Close ${t.title}`} onClick={() => props.onCloseTab(t.id)}>
              ×
            </button>
          </div>
        ))}
        <button className="tab new-tab" aria-label="New tab" title="New local terminal" onClick={props.onNewTab}>
          +
        </button>
        {props.onSnippets && props.tabs.length > 0 && (
          <button className="tab page-tab" aria-label="Snippets" title="Send a snippet to the terminal (Ctrl+Shift+P)" onMouseDown={keepFocus} onClick={props.onSnippets}>
            Snippets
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
