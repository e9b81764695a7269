import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useRef, useState } from "react";
import { appCommands } from "../commands/app";
import { editorKind, editText, fullText, parseInput, showCell, type Sort } from "../db/grid";
import type { DbValue } from "../db/types";

export interface GridColumn {
  name: string;
  dataType: string;
  isPrimaryKey?: boolean;
}

export interface GridRow {
  key: string;
  cells: Record<string, DbValue | undefined>;
  state: "loaded" | "new" | "deleted";
  changed: Set<string>;
}

const ROW_HEIGHT = 26;
const COL_WIDTH = 170;
const NUM_WIDTH = 56;

// A grid of rows that renders only the rows in view. The active cell moves with the arrow
// keys; Enter, F2 or typing edits it where editing is allowed, Escape drops the edit, Ctrl+C
// copies the cell.
export function DbGrid(props: {
  columns: GridColumn[];
  rows: GridRow[];
  sort?: Sort;
  onSort?: (column: string) => void;
  canEdit?: (row: GridRow, column: GridColumn) => boolean;
  onEdit?: (row: GridRow, column: GridColumn, value: DbValue | undefined) => void;
  onRowAction?: (row: GridRow) => void;
  rowActionLabel?: (row: GridRow) => string;
  autoFocus?: boolean;
  label: string;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [active, setActive] = useState({ r: 0, c: 0 });
  const [editing, setEditing] = useState<{ text: string; isNull: boolean; error: string | null } | null>(null);
  const [viewing, setViewing] = useState<string | null>(null);
  const virt = useVirtualizer({
    count: props.rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
  });

  useEffect(() => {
    if (props.autoFocus && props.rows.length > 0) scroller.current?.focus();
  }, [props.autoFocus, props.rows.length > 0]);

  useEffect(() => {
    setActive((a) => ({ r: Math.min(a.r, Math.max(0, props.rows.length - 1)), c: Math.min(a.c, Math.max(0, props.columns.length - 1)) }));
  }, [props.rows.length, props.columns.length]);

  const row = props.rows[active.r];
  const col = props.columns[active.c];
  const editable = (r: GridRow | undefined, c: GridColumn | undefined) =>
    !!r && !!c && r.state !== "deleted" && !!props.onEdit && (props.canEdit?.(r, c) ?? false);

  const startEdit = (initial?: string) => {
    if (!editable(row, col)) return;
    const v = row.cells[col.name];
    setEditing({ text: initial ?? editText(v), isNull: v === null && initial === undefined, error: null });
  };

  const commit = () => {
    if (!editing || !row || !col) return;
    if (editing.isNull) {
      props.onEdit?.(row, col, null);
      setEditing(null);
      scroller.current?.focus();
      return;
    }
    const parsed = parseInput(editorKind(col.dataType), editing.text);
    if (!parsed.ok) {
      setEditing({ ...editing, error: parsed.error });
      return;
    }
    props.onEdit?.(row, col, parsed.value);
    setEditing(null);
    scroller.current?.focus();
  };

  const move = (dr: number, dc: number) => {
    setActive((a) => {
      const r = Math.max(0, Math.min(props.rows.length - 1, a.r + dr));
      const c = Math.max(0, Math.min(props.columns.length - 1, a.c + dc));
      virt.scrollToIndex(r);
      return { r, c };
    });
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (editing) return;
    const k = e.key;
    if (k === "ArrowDown") move(1, 0);
    else if (k === "ArrowUp") move(-1, 0);
    else if (k === "ArrowRight" || (k === "Tab" && !e.shiftKey && active.c < props.columns.length - 1)) move(0, 1);
    else if (k === "ArrowLeft" || (k === "Tab" && e.shiftKey && active.c > 0)) move(0, -1);
    else if (k === "PageDown") move(15, 0);
    else if (k === "PageUp") move(-15, 0);
    else if (k === "Enter" || k === "F2") startEdit();
    else if (e.ctrlKey && (k === "c" || k === "C")) {
      if (row && col) void appCommands.writeClipboard(fullText(row.cells[col.name])).catch(() => undefined);
    } else if (k.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) {
      if (!editable(row, col)) return;
      startEdit(k);
    } else return;
    e.preventDefault();
  };

  const width = NUM_WIDTH + props.columns.length * COL_WIDTH;
  return (
    <div className="db-grid-wrap">
      <div ref={scroller} className="db-grid" tabIndex={0} role="grid" aria-label={props.label} onKeyDown={onKey}>
        <div className="db-grid-head" style={{ width }}>
          <div className="db-cell db-num" style={{ width: NUM_WIDTH }}>#</div>
          {props.columns.map((c) => {
            const s = props.sort?.column === c.name ? (props.sort.desc ? " ▼" : " ▲") : "";
            return (
              <div
                key={c.name}
                className={props.onSort ? "db-cell db-head sortable" : "db-cell db-head"}
                style={{ width: COL_WIDTH }}
                title={`${c.name} ${c.dataType}${c.isPrimaryKey ? " (primary key)" : ""}`}
                onClick={() => props.onSort?.(c.name)}
              >
                {c.isPrimaryKey && <span className="db-pk">PK</span>}
                {c.name}
                {s}
                <span className="db-type">{c.dataType}</span>
              </div>
            );
          })}
        </div>
        <div style={{ height: virt.getTotalSize(), width, position: "relative" }}>
          {virt.getVirtualItems().map((item) => {
            const r = props.rows[item.index];
            return (
              <div
                key={r.key}
                className={`db-row ${r.state}`}
                style={{ position: "absolute", top: 0, transform: `translateY(${item.start}px)`, height: ROW_HEIGHT, width }}
              >
                <div className="db-cell db-num" style={{ width: NUM_WIDTH }}>
                  {props.onRowAction ? (
                    <button className="link" title={props.rowActionLabel?.(r)} onClick={() => props.onRowAction?.(r)}>
                      {r.state === "new" ? "+" : r.state === "deleted" ? "↺" : "✕"}
                    </button>
                  ) : (
                    item.index + 1
                  )}
                </div>
                {props.columns.map((c, ci) => {
                  const isActive = item.index === active.r && ci === active.c;
                  const shown = showCell(r.cells[c.name], c.dataType);
                  const cls = ["db-cell"];
                  if (isActive) cls.push("active");
                  if (r.changed.has(c.name)) cls.push("changed");
                  if (shown.kind === "null") cls.push("null");
                  if (isActive && editing) {
                    return (
                      <CellEditor
                        key={c.name}
                        column={c}
                        state={editing}
                        onChange={setEditing}
                        onCommit={commit}
                        onCancel={() => {
                          setEditing(null);
                          scroller.current?.focus();
                        }}
                      />
                    );
                  }
                  return (
                    <div
                      key={c.name}
                      className={cls.join(" ")}
                      style={{ width: COL_WIDTH }}
                      onClick={() => setActive({ r: item.index, c: ci })}
                      onDoubleClick={() => {
                        setActive({ r: item.index, c: ci });
                        if (editable(r, c)) setEditing({ text: editText(r.cells[c.name]), isNull: r.cells[c.name] === null, error: null });
                        else if (shown.kind !== "null") setViewing(fullText(r.cells[c.name]));
                      }}
                    >
                      {shown.kind === "null" ? (
                        "NULL"
                      ) : shown.kind === "binary" || ("abbreviated" in shown && shown.abbreviated) ? (
                        <>
                          <span className="db-abbr">{shown.kind === "binary" ? `[binary] ${shown.text.slice(0, 40)}` : shown.text}</span>
                          <button
                            className="link db-view"
                            title="View the whole value"
                            onClick={(e) => {
                              e.stopPropagation();
                              setViewing(fullText(r.cells[c.name]));
                            }}
                          >
                            ⤢
                          </button>
                        </>
                      ) : shown.text === "" ? (
                        <span className="db-empty">{"\u00a0"}</span>
                      ) : (
                        shown.text
                      )}
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
      </div>
      {viewing !== null && (
        <div className="db-viewer" role="dialog" aria-label="Value">
          <div className="actions left">
            <button onClick={() => void appCommands.writeClipboard(viewing).catch(() => undefined)}>Copy</button>
            <button onClick={() => setViewing(null)}>Close</button>
          </div>
          <pre>{viewing}</pre>
        </div>
      )}
    </div>
  );
}

function CellEditor(props: {
  column: GridColumn;
  state: { text: string; isNull: boolean; error: string | null };
  onChange: (s: { text: string; isNull: boolean; error: string | null }) => void;
  onCommit: () => void;
  onCancel: () => void;
}) {
  const kind = editorKind(props.column.dataType);
  const { state } = props;
  const keys = (e: React.KeyboardEvent) => {
    e.stopPropagation();
    if (e.key === "Enter" && !(kind === "json" && e.shiftKey)) {
      e.preventDefault();
      props.onCommit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      props.onCancel();
    }
  };
  const placeholder: Record<string, string> = {
    timestamp: "YYYY-MM-DD HH:MM:SS",
    date: "YYYY-MM-DD",
    time: "HH:MM:SS",
    json: "JSON",
    integer: "0",
    number: "0.0",
  };
  return (
    <div className={state.error ? "db-cell db-editing invalid" : "db-cell db-editing"} style={{ width: COL_WIDTH }} title={state.error ?? ""}>
      {kind === "boolean" ? (
        <select
          autoFocus
          value={state.isNull ? "" : state.text === "" ? "true" : state.text}
          onChange={(e) => props.onChange({ text: e.target.value, isNull: e.target.value === "", error: null })}
          onKeyDown={keys}
          onBlur={props.onCommit}
        >
          <option value="true">true</option>
          <option value="false">false</option>
          <option value="">NULL</option>
        </select>
      ) : (
        <input
          autoFocus
          aria-label={`Edit ${props.column.name}`}
          value={state.isNull ? "" : state.text}
          placeholder={state.isNull ? "NULL" : placeholder[kind]}
          inputMode={kind === "integer" || kind === "number" ? "decimal" : undefined}
          onChange={(e) => props.onChange({ text: e.target.value, isNull: false, error: null })}
          onKeyDown={keys}
        />
      )}
      {kind !== "boolean" && (
        <button
          type="button"
          className={state.isNull ? "db-null-toggle on" : "db-null-toggle"}
          title="Set to NULL"
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => props.onChange({ text: "", isNull: !state.isNull, error: null })}
        >
          ∅
        </button>
      )}
    </div>
  );
}
