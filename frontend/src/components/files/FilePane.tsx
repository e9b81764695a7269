import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { appCommands } from "../../commands/app";
import { watchCommands } from "../../commands/watch";
import type { PaneBackend } from "../../files/backends";
import {
  breadcrumbs,
  clickRow,
  EMPTY_SELECTION,
  formatSize,
  formatTime,
  keepSelection,
  modeOf,
  moveCursor,
  nameProblem,
  nextSort,
  parseOctalMode,
  selectAll,
  selectedEntries,
  sortEntries,
  typeAheadIndex,
  visibleEntries,
  type Selection,
  type SortKey,
  type SortOrder,
} from "../../files/listing";
import type { DirEntry, DirSnapshot } from "../../files/types";
import { ContextMenu, type MenuItem } from "../ContextMenu";
import { ConfirmDialog } from "../Modal";
import { TextPrompt } from "./Prompts";

const ROW_HEIGHT = 26;
let watchIds = 0;

export interface PaneApi {
  side: "left" | "right";
  backend: PaneBackend;
  listing: DirSnapshot | null;
  refresh(): void;
}

type Dialog =
  | { kind: "newDir" | "newFile" }
  | { kind: "rename"; entry: DirEntry }
  | { kind: "delete"; entries: DirEntry[] }
  | { kind: "chmod"; entry: DirEntry };

// The type mark before a name (drawn with characters every font has).
function typeOf(e: DirEntry): { mark: string; kind: string } {
  if (e.isDir) return { mark: "■", kind: "dir" };
  if (e.isSymlink) return { mark: "↪", kind: "link" };
  const ext = e.name.slice(e.name.lastIndexOf(".") + 1).toLowerCase();
  if (["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "svg", "tif", "tiff"].includes(ext)) return { mark: "▨", kind: "image" };
  if (["zip", "gz", "tgz", "xz", "bz2", "7z", "tar", "zst"].includes(ext)) return { mark: "▦", kind: "archive" };
  return { mark: "□", kind: "file" };
}

export function FilePane(props: {
  side: "left" | "right";
  backend: PaneBackend;
  initialPath: string | null;
  // Where the items go with "Upload"/"Download"; null when the other pane cannot take them.
  otherLabel: string | null;
  highlighted: boolean;
  onReady(api: PaneApi): void;
  onOpenFile(entry: DirEntry): void;
  onSend(entries: DirEntry[]): void;
  onDragStart(entries: DirEntry[], x: number, y: number): void;
  onClose: (() => void) | null;
  onSearch: ((folder: string) => void) | null;
}) {
  const { backend } = props;
  const [listing, setListing] = useState<DirSnapshot | null>(null);
  const [pathText, setPathText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [sort, setSort] = useState<SortOrder>({ key: "name", descending: false });
  const [filter, setFilter] = useState("");
  const [showHidden, setShowHidden] = useState(false);
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const history = useRef<{ back: string[]; forward: string[] }>({ back: [], forward: [] });
  const typed = useRef<{ text: string; at: number }>({ text: "", at: 0 });
  const listRef = useRef<HTMLDivElement>(null);
  const loadSeq = useRef(0);
  const current = listing?.path ?? null;

  const rows = useMemo(
    () => sortEntries(visibleEntries(listing?.entries ?? [], filter, showHidden), sort),
    [listing, filter, showHidden, sort],
  );
  const rowsRef = useRef(rows);
  const selectionRef = useRef(selection);
  selectionRef.current = selection;

  // Loads a folder; `push` records the folder left in the back history.
  const load = useCallback(
    async (path: string | null, push: boolean) => {
      const seq = ++loadSeq.current;
      setLoading(true);
      try {
        const next = await backend.list(path);
        if (seq !== loadSeq.current) return;
        setListing((before) => {
          if (push && before && before.path !== next.path) {
            history.current.back.push(before.path);
            history.current.forward = [];
          }
          return next;
        });
        setPathText(next.path);
        setError(null);
      } catch (e) {
        if (seq === loadSeq.current) setError(errorText(e));
      } finally {
        if (seq === loadSeq.current) setLoading(false);
      }
    },
    [backend],
  );

  const refresh = useCallback(() => void load(current, false), [load, current]);

  useEffect(() => {
    void load(props.initialPath, false);
  }, [load, props.initialPath]);

  useEffect(() => {
    props.onReady({ side: props.side, backend, listing, refresh });
  }, [listing, backend, refresh]);

  // The cursor and selection follow the entries through a new listing.
  useEffect(() => {
    setSelection((s) => keepSelection(s, rowsRef.current, rows));
    rowsRef.current = rows;
  }, [rows]);

  // A local folder refreshes itself when it changes on disk. The watch sends the first change
  // of a burst, so the listing is read a little later to see the rest of it too.
  useEffect(() => {
    if (backend.kind !== "local" || !current) return;
    const id = `files-${props.side}-${++watchIds}`;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stop: (() => void) | null = null;
    let live = true;
    void watchCommands
      .listen(id, () => {
        clearTimeout(timer);
        timer = setTimeout(() => live && void load(current, false), 350);
      })
      .then((s) => {
        if (live) stop = s;
        else s();
      })
      .catch(() => undefined);
    watchCommands.start(current, id).catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
      clearTimeout(timer);
      stop?.();
      void watchCommands.stop(id).catch(() => undefined);
    };
  }, [backend, current, load, props.side]);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => listRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
  });

  const go = (path: string) => void load(path, true);
  const up = () => listing?.parentPath && go(listing.parentPath);
  const back = () => {
    const to = history.current.back.pop();
    if (to === undefined || !current) return;
    history.current.forward.push(current);
    void load(to, false);
  };
  const forward = () => {
    const to = history.current.forward.pop();
    if (to === undefined || !current) return;
    history.current.back.push(current);
    void load(to, false);
  };

  const open = (entry: DirEntry) => {
    if (entry.isDir) go(entry.path);
    else props.onOpenFile(entry);
  };

  const chosen = (): DirEntry[] => {
    const picked = selectedEntries(rows, selection);
    if (picked.length > 0) return picked;
    const at = rows[selection.cursor];
    return at ? [at] : [];
  };

  const act = async (what: () => Promise<unknown>) => {
    try {
      await what();
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
    refresh();
  };

  const moveTo = (sel: Selection) => {
    setSelection(sel);
    if (sel.cursor >= 0) virtualizer.scrollToIndex(sel.cursor);
  };

  const onKey = (e: React.KeyboardEvent) => {
    const page = Math.max(1, Math.floor((listRef.current?.clientHeight ?? 260) / ROW_HEIGHT) - 1);
    const moves: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page, Home: -rows.length, End: rows.length };
    if (e.key in moves) {
      e.preventDefault();
      moveTo(moveCursor(selection, rows, moves[e.key], e.shiftKey));
      return;
    }
    const ctrl = e.ctrlKey || e.metaKey;
    if (ctrl && e.key.toLowerCase() === "a") {
      e.preventDefault();
      setSelection(selectAll(rows, selection));
      return;
    }
    const at = rows[selection.cursor];
    switch (e.key) {
      case "Enter":
        e.preventDefault();
        if (at) open(at);
        return;
      case "Backspace":
        e.preventDefault();
        up();
        return;
      case "F2":
        e.preventDefault();
        if (at) setDialog({ kind: "rename", entry: at });
        return;
      case "Delete": {
        e.preventDefault();
        const entries = chosen();
        if (entries.length) setDialog({ kind: "delete", entries });
        return;
      }
    }
    if (e.key.length === 1 && !ctrl && !e.altKey) {
      const now = Date.now();
      const text = now - typed.current.at < 800 ? typed.current.text + e.key : e.key;
      typed.current = { text, at: now };
      const found = typeAheadIndex(rows, text, text.length === 1 ? selection.cursor + 1 : selection.cursor);
      if (found >= 0) moveTo(clickRow(selection, rows, found, { shift: false, ctrl: false }));
    }
  };

  const menuFor = (entry: DirEntry | null): MenuItem[] => {
    const items: MenuItem[] = [];
    const entries = entry ? chosen() : [];
    if (entry) {
      items.push({ label: entry.isDir ? "Open" : "Open in editor", run: () => open(entry) });
      if (props.otherLabel) items.push({ label: `${backend.kind === "local" ? "Upload" : "Download"} to ${props.otherLabel}`, run: () => props.onSend(entries) });
      items.push({ label: "Rename", run: () => setDialog({ kind: "rename", entry }) });
      items.push({ label: entries.length > 1 ? `Delete ${entries.length} items` : "Delete", run: () => setDialog({ kind: "delete", entries }) });
      items.push({ label: "Copy path", run: () => void appCommands.writeClipboard(entry.path).catch((e) => setError(errorText(e))) });
      if (backend.setPermissions) items.push({ label: "Change permissions", run: () => setDialog({ kind: "chmod", entry }) });
    }
    items.push({ label: "New folder", run: () => setDialog({ kind: "newDir" }) });
    items.push({ label: "New file", run: () => setDialog({ kind: "newFile" }) });
    if (props.onSearch && current) {
      const folder = entry?.isDir ? entry.path : current;
      items.push({ label: "Search in folder", run: () => props.onSearch!(folder) });
    }
    items.push({ label: "Refresh", run: refresh });
    return items;
  };

  const onRowDown = (e: React.MouseEvent, index: number) => {
    if (e.button !== 0) return;
    // No text selection while pressing and dragging rows.
    e.preventDefault();
    listRef.current?.focus();
    const entry = rows[index];
    const mods = { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey };
    const wasSelected = selection.selected.has(entry.path);
    const next = wasSelected && !mods.shift && !mods.ctrl ? { ...selection, cursor: index } : clickRow(selection, rows, index, mods);
    setSelection(next);
    // Dragging the row (or the selection it belongs to) starts a transfer drag.
    const sx = e.clientX;
    const sy = e.clientY;
    const onMove = (m: MouseEvent) => {
      if (Math.abs(m.clientX - sx) + Math.abs(m.clientY - sy) < 6) return;
      cleanup();
      const picked = selectedEntries(rows, selectionRef.current);
      props.onDragStart(picked.length ? picked : [entry], m.clientX, m.clientY);
    };
    const cleanup = () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", cleanup);
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", cleanup);
  };

  const header = (key: SortKey, label: string) => (
    <button className="col" onClick={() => setSort(nextSort(sort, key))}>
      {label}
      {sort.key === key ? (sort.descending ? " ▾" : " ▴") : ""}
    </button>
  );

  const withPerms = backend.kind === "local" || backend.kind === "sftp" || backend.kind === "ftp";
  const deleteText = (entries: DirEntry[]) =>
    entries.length === 1
      ? `Delete “${entries[0].name}”${entries[0].isDir ? " and everything in it" : ""}? This cannot be undone.`
      : `Delete these ${entries.length} items? ${entries.slice(0, 8).map((e) => e.name).join(", ")}${entries.length > 8 ? ", …" : ""}. Folders go with everything in them. This cannot be undone.`;

  return (
    <section className={`file-pane${props.highlighted ? " drop-target" : ""}`} data-pane={props.side} aria-label={`${props.side} pane`}>
      <div className="pane-head">
        <span className="pane-label">{backend.label}</span>
        <button className="icon" title="Back" aria-label="Back" onClick={back}>
          ←
        </button>
        <button className="icon" title="Forward" aria-label="Forward" onClick={forward}>
          →
        </button>
        <button className="icon" title="Up" aria-label="Up" onClick={up}>
          ↑
        </button>
        <button className="icon" title="Refresh" aria-label="Refresh" onClick={refresh}>
          ⟳
        </button>
        <form
          className="path-form"
          onSubmit={(e) => {
            e.preventDefault();
            go(pathText);
          }}
        >
          <input className="path-field" aria-label="Path" value={pathText} onChange={(e) => setPathText(e.target.value)} spellCheck={false} />
        </form>
        {props.onClose && (
          <button className="icon" title="Close this connection" aria-label="Close connection" onClick={props.onClose}>
            ×
          </button>
        )}
      </div>
      <div className="pane-crumbs">
        {current &&
          breadcrumbs(current).map((c) => (
            <button key={c.path} className="crumb" onClick={() => go(c.path)}>
              {c.label}
            </button>
          ))}
        <span className="spacer" />
        <input className="filter" placeholder="Filter" aria-label="Filter" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <label className="check">
          <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} /> Hidden
        </label>
      </div>
      <div className={`file-row file-head${withPerms ? "" : " no-perms"}`}>
        {header("name", "Name")}
        {header("size", "Size")}
        {header("modified", "Modified")}
        {withPerms && header("permissions", "Permissions")}
      </div>
      <div
        ref={listRef}
        className="file-list"
        tabIndex={0}
        role="listbox"
        aria-multiselectable="true"
        onKeyDown={onKey}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu({ x: e.clientX, y: e.clientY, items: menuFor(null) });
        }}
      >
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((v) => {
            const entry = rows[v.index];
            const selected = selection.selected.has(entry.path);
            return (
              <div
                key={entry.path}
                role="option"
                aria-selected={selected}
                data-name={entry.name}
                className={`file-row${selected ? " selected" : ""}${v.index === selection.cursor ? " cursor" : ""}${withPerms ? "" : " no-perms"}`}
                style={{ position: "absolute", top: 0, left: 0, right: 0, height: ROW_HEIGHT, transform: `translateY(${v.start}px)` }}
                onMouseDown={(e) => onRowDown(e, v.index)}
                onDoubleClick={() => open(entry)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  e.stopPropagation();
                  if (!selected) setSelection(clickRow(selection, rows, v.index, { shift: false, ctrl: false }));
                  setMenu({ x: e.clientX, y: e.clientY, items: menuFor(entry) });
                }}
              >
                <span className="name">
                  <span className={`type-icon ${typeOf(entry).kind}`}>{typeOf(entry).mark}</span>
                  {entry.name}
                </span>
                <span className="size">{entry.isDir ? "" : formatSize(entry.size)}</span>
                <span className="time">{formatTime(entry.modifiedMs)}</span>
                {withPerms && <span className="perms mono">{entry.permissions ?? ""}</span>}
              </div>
            );
          })}
        </div>
        {listing && rows.length === 0 && <p className="muted empty-folder">{filter ? "Nothing matches the filter." : "This folder is empty."}</p>}
      </div>
      {/* A failure takes the place of the count, so the rows stay where they were. */}
      <div className={error ? "pane-foot error" : "pane-foot muted"} role={error ? "alert" : undefined} title={error ?? undefined}>
        {error ?? (loading ? "Loading…" : `${rows.length} ${rows.length === 1 ? "item" : "items"}${selection.selected.size ? `, ${selection.selected.size} selected` : ""}`)}
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
      {dialog?.kind === "newDir" && current && (
        <TextPrompt title="New folder" label="Name" initial="" submitLabel="Create" validate={(v) => nameProblem(listing?.entries ?? [], v)} onClose={() => setDialog(null)} onSubmit={(name) => backend.createDir(current, name.trim()).then(refresh)} />
      )}
      {dialog?.kind === "newFile" && current && (
        <TextPrompt title="New file" label="Name" initial="" submitLabel="Create" validate={(v) => nameProblem(listing?.entries ?? [], v)} onClose={() => setDialog(null)} onSubmit={(name) => backend.createFile(current, name.trim()).then(refresh)} />
      )}
      {dialog?.kind === "rename" && (
        <TextPrompt
          title={`Rename “${dialog.entry.name}”`}
          label="New name"
          initial={dialog.entry.name}
          submitLabel="Rename"
          validate={(v) => nameProblem(listing?.entries ?? [], v, dialog.entry)}
          onClose={() => setDialog(null)}
          onSubmit={(name) => backend.rename(dialog.entry, name.trim()).then(refresh)}
        />
      )}
      {dialog?.kind === "chmod" && backend.setPermissions && (
        <TextPrompt
          title={`Permissions of “${dialog.entry.name}”`}
          label="Mode (octal, e.g. 644)"
          initial={dialog.entry.permissions && modeOf(dialog.entry.permissions) !== null ? modeOf(dialog.entry.permissions)!.toString(8).padStart(3, "0") : ""}
          submitLabel="Change"
          validate={(v) => (parseOctalMode(v) === null ? "Give the mode as three octal digits, e.g. 755." : null)}
          onClose={() => setDialog(null)}
          onSubmit={(v) => backend.setPermissions!(dialog.entry.path, parseOctalMode(v)!).then(refresh)}
        />
      )}
      {dialog?.kind === "delete" && (
        <ConfirmDialog
          title="Delete"
          text={deleteText(dialog.entries)}
          confirmLabel="Delete"
          onCancel={() => setDialog(null)}
          onConfirm={async () => {
            setDialog(null);
            for (const entry of dialog.entries) await act(() => backend.remove(entry));
          }}
        />
      )}
    </section>
  );
}
