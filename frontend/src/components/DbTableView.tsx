import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../bridge";
import { dbCommands } from "../commands/db";
import {
  addRow,
  changedValue,
  composeBatch,
  describeBatch,
  emptyPending,
  nextSort,
  orderByText,
  pendingCount,
  primaryKeyOf,
  readOnlyReason,
  removeInsert,
  rowKey,
  setCell,
  setInsertCell,
  toggleDelete,
  type Pending,
  type Sort,
} from "../db/grid";
import type { DbColumnInfo, DbQueryResult, DbRow } from "../db/types";
import { keep, kept } from "../db/kept";
import { DbGrid, type GridColumn, type GridRow } from "./DbGrid";
import { ErrorLine, Modal } from "./Modal";

export interface TableTarget {
  configId: string;
  database: string;
  schema: string;
  table: string;
  objectType: string;
}

const PAGE_SIZES = [25, 50, 100, 200, 500, 1000];

export function DbTableView(props: {
  // Where the pending changes are kept while the page is not shown.
  keepKey: string;
  target: TableTarget;
  defaultPageSize: number;
  onOpenConsole: () => void;
}) {
  const t = props.target;
  const [columns, setColumns] = useState<DbColumnInfo[]>([]);
  const [result, setResult] = useState<DbQueryResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filterText, setFilterText] = useState("");
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<Sort>(null);
  const [pageSize, setPageSize] = useState(props.defaultPageSize);
  const [offset, setOffset] = useState(0);
  const [loading, setLoading] = useState(false);
  const [pending, setPending] = useState<Pending>(() => kept(`${props.keepKey}:pending`, emptyPending));
  useEffect(() => keep(`${props.keepKey}:pending`, pending), [pending, props.keepKey]);
  const [preview, setPreview] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [loads, setLoads] = useState(0);

  useEffect(() => {
    dbCommands
      .tableColumns(t.configId, t.database, t.schema, t.table)
      .then(setColumns)
      .catch((e) => setError(errorText(e)));
  }, [t.configId, t.database, t.schema, t.table]);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const r = await dbCommands.queryTable({ ...t, filter, orderBy: orderByText(sort), limit: pageSize, offset });
      setResult(r);
      setError(null);
      setLoads((n) => n + 1);
    } catch (e) {
      // The rows of the last query are not those of this one (a filter that failed): none show.
      setResult(null);
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [t.configId, t.database, t.schema, t.table, filter, sort, pageSize, offset]);

  useEffect(() => {
    void load();
  }, [load]);

  const pk = useMemo(() => primaryKeyOf(columns), [columns]);
  const readOnly = columns.length > 0 ? readOnlyReason(columns, t.objectType) : "Loading the columns…";
  const gridColumns: GridColumn[] = useMemo(() => {
    const info = new Map(columns.map((c) => [c.name, c]));
    const names = result && result.columns.length > 0 ? result.columns : columns.map((c) => ({ name: c.name, dataType: c.dataType }));
    return names.map((c) => ({ name: c.name, dataType: info.get(c.name)?.dataType ?? c.dataType, isPrimaryKey: info.get(c.name)?.isPrimaryKey }));
  }, [columns, result]);

  const rows: GridRow[] = useMemo(() => {
    const out: GridRow[] = [];
    for (const r of result?.rows ?? []) {
      const key = pk.length > 0 ? rowKey(r, pk) : JSON.stringify(r);
      const cells: DbRow = {};
      const changed = new Set<string>();
      for (const c of gridColumns) {
        const v = changedValue(pending, pk, r, c.name);
        cells[c.name] = v.value ?? null;
        if (v.changed) changed.add(c.name);
      }
      out.push({ key: `r${out.length}:${key}`, cells, state: pending.deletes.has(key) ? "deleted" : "loaded", changed });
    }
    for (const ins of pending.inserts) {
      out.push({ key: `n${ins.id}`, cells: ins.row, state: "new", changed: new Set(Object.keys(ins.row)) });
    }
    return out;
  }, [result, pending, pk, gridColumns]);

  const original = (row: GridRow): DbRow | null => {
    const i = rows.indexOf(row);
    return row.state === "new" ? null : (result?.rows[i] ?? null);
  };

  const count = pendingCount(pending);
  const batch = composeBatch(t, pk, pending);
  const hasMore = (result?.rows.length ?? 0) >= pageSize;

  // Pending changes are kept by row key, so they survive paging and sorting.
  const changePage = (next: () => void) => next();

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    try {
      await dbCommands.batchSave(t.configId, t.database, batch);
      setPending(emptyPending());
      closePreview();
      setNotice("Changes saved.");
      await load();
    } catch (e) {
      // The batch was rolled back: every change stays pending.
      setSaveError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  // The keyboard goes back to the grid when the preview closes.
  const wrap = useRef<HTMLDivElement>(null);
  const closePreview = () => {
    setPreview(false);
    setTimeout(() => wrap.current?.querySelector<HTMLElement>(".db-grid")?.focus(), 0);
  };

  const onKeys = (e: React.KeyboardEvent) => {
    if (e.ctrlKey && (e.key === "s" || e.key === "S")) {
      e.preventDefault();
      if (count > 0) {
        setSaveError(null);
        setPreview(true);
      }
    }
  };

  return (
    <div className="db-table" ref={wrap} onKeyDown={onKeys}>
      <div className="db-toolbar">
        <strong>
          {t.schema && t.schema !== t.database ? `${t.schema}.` : ""}
          {t.table}
        </strong>
        <form
          className="db-filter"
          onSubmit={(e) => {
            e.preventDefault();
            setOffset(0);
            setFilter(filterText);
            if (filterText === filter) void load();
          }}
        >
          <input
            aria-label="Filter (SQL condition)"
            placeholder="WHERE … (for example: id > 10)"
            value={filterText}
            onChange={(e) => setFilterText(e.target.value)}
          />
          <button type="submit">Apply</button>
        </form>
        <button onClick={() => void load()} disabled={loading}>
          Refresh
        </button>
        <button title="Ctrl+Shift+L" onClick={props.onOpenConsole}>
          Console
        </button>
      </div>
      {readOnly ? (
        <div className="muted db-readonly">{readOnly}</div>
      ) : (
        <div className="db-toolbar">
          <button onClick={() => setPending((p) => addRow(p))}>Add row</button>
          <span className={count > 0 ? "warn" : "muted"}>{count > 0 ? `${count} pending change${count === 1 ? "" : "s"}` : "No pending changes"}</span>
          <button
            className="primary"
            disabled={count === 0}
            onClick={() => {
              setSaveError(null);
              setPreview(true);
            }}
          >
            Save…
          </button>
          <button disabled={count === 0} onClick={() => setPending(emptyPending())}>
            Discard
          </button>
        </div>
      )}
      {/* One line of its own, kept even when empty, so the grid never moves under the pointer. */}
      <div className="db-message" role={error || saveError ? "alert" : undefined} title={error ?? saveError ?? notice ?? undefined}>
        {error ? <span className="error">{error}</span> : saveError && !preview ? <span className="error">{saveError}</span> : notice ? <span className="ok">{notice}</span> : null}
      </div>
      <DbGrid
        label={`Rows of ${t.table}`}
        columns={gridColumns}
        rows={rows}
        sort={sort}
        autoFocus={loads === 1}
        onSort={(c) => changePage(() => setSort((s) => nextSort(s, c)))}
        canEdit={(r, c) => !readOnly && (r.state === "new" || !c.isPrimaryKey)}
        onEdit={(r, c, v) => {
          setNotice(null);
          if (r.state === "new") {
            const id = Number(r.key.slice(1));
            setPending((p) => setInsertCell(p, id, c.name, v));
            return;
          }
          const o = original(r);
          if (o) setPending((p) => setCell(p, pk, o, c.name, v ?? null));
        }}
        onRowAction={
          readOnly
            ? undefined
            : (r) => {
                if (r.state === "new") setPending((p) => removeInsert(p, Number(r.key.slice(1))));
                else {
                  const o = original(r);
                  if (o) setPending((p) => toggleDelete(p, pk, o));
                }
              }
        }
        rowActionLabel={(r) => (r.state === "new" ? "Remove the new row" : r.state === "deleted" ? "Keep this row" : "Delete this row")}
      />
      <div className="db-pager">
        <button disabled={offset === 0 || loading} onClick={() => changePage(() => setOffset(Math.max(0, offset - pageSize)))}>
          ‹ Previous
        </button>
        <span>
          Rows {result && result.rows.length > 0 ? `${offset + 1}–${offset + result.rows.length}` : "none"}
          {result ? ` · ${result.executionTimeMs} ms` : ""}
        </span>
        <button disabled={!hasMore || loading} onClick={() => changePage(() => setOffset(offset + pageSize))}>
          Next ›
        </button>
        <label>
          Page size{" "}
          <select
            value={pageSize}
            onChange={(e) =>
              changePage(() => {
                setOffset(0);
                setPageSize(Number(e.target.value));
              })
            }
          >
            {[...new Set([...PAGE_SIZES, props.defaultPageSize])].sort((a, b) => a - b).map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
      </div>
      {preview && (
        <Modal title="Save changes" onClose={closePreview} wide>
          <p>These changes are saved together; if one fails, none is kept.</p>
          <pre className="db-preview">{describeBatch(t, pk, batch).join(";\n")}</pre>
          <ErrorLine text={saveError} />
          <div className="actions">
            <button onClick={closePreview}>Back</button>
            <button autoFocus className="primary" disabled={saving} onClick={() => void save()}>
              Save
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
