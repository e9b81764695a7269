// The table view's model: how cells show, the editor of each column type and what it reads,
// the pending changes of one table and the batch they become.

import type {
  DbColumnInfo,
  DbDeletePayload,
  DbInsertPayload,
  DbRow,
  DbUpdatePayload,
  DbValue,
} from "./types";

export const LONG_TEXT = 120;

export type CellShow =
  | { kind: "null" }
  | { kind: "text"; text: string; abbreviated: boolean }
  | { kind: "binary"; text: string };

// Values show exactly as the rows carry them; only the view of long text is cut.
export function showCell(v: DbValue | undefined, dataType = ""): CellShow {
  if (v === null || v === undefined) return { kind: "null" };
  const text = typeof v === "string" ? v : JSON.stringify(v);
  if (isBinaryType(dataType)) return { kind: "binary", text };
  if (text.length > LONG_TEXT || text.includes("\n")) {
    const cut = text.split("\n")[0].slice(0, LONG_TEXT);
    return { kind: "text", text: `${cut}…`, abbreviated: true };
  }
  return { kind: "text", text, abbreviated: false };
}

export function fullText(v: DbValue | undefined): string {
  if (v === null || v === undefined) return "";
  return typeof v === "string" ? v : JSON.stringify(v, null, 2);
}

function isBinaryType(t: string): boolean {
  return /bytea|blob|binary/i.test(t);
}

export type EditorKind = "boolean" | "integer" | "number" | "json" | "timestamp" | "date" | "time" | "text";

// Timestamps are tried before dates and times, as the native binding does.
export function editorKind(dataType: string): EditorKind {
  const t = dataType.toLowerCase();
  if (/^(bool|boolean|tinyint\(1\))$/.test(t)) return "boolean";
  if (/json/.test(t)) return "json";
  if (/timestamp|datetime/.test(t)) return "timestamp";
  if (/date/.test(t)) return "date";
  if (/^time/.test(t)) return "time";
  if (/^(smallint|integer|int|bigint|int2|int4|int8|tinyint|mediumint|serial|bigserial|smallserial)\b/.test(t)) return "integer";
  if (/^(real|double|float|numeric|decimal|float4|float8|money)\b/.test(t)) return "number";
  return "text";
}

export type Parsed = { ok: true; value: DbValue } | { ok: false; error: string };

const PATTERNS: Record<"timestamp" | "date" | "time", { re: RegExp; hint: string }> = {
  timestamp: { re: /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/, hint: "YYYY-MM-DD HH:MM:SS" },
  date: { re: /^\d{4}-\d{2}-\d{2}$/, hint: "YYYY-MM-DD" },
  time: { re: /^\d{2}:\d{2}:\d{2}$/, hint: "HH:MM:SS" },
};

// Reads what was typed into a cell editor as the value to send. Integers beyond what a
// JavaScript number holds exactly are refused rather than silently rounded.
export function parseInput(kind: EditorKind, input: string): Parsed {
  const t = input.trim();
  switch (kind) {
    case "boolean": {
      const l = t.toLowerCase();
      if (["true", "t", "1", "yes"].includes(l)) return { ok: true, value: true };
      if (["false", "f", "0", "no"].includes(l)) return { ok: true, value: false };
      return { ok: false, error: "Enter true or false" };
    }
    case "integer": {
      if (!/^[-+]?\d+$/.test(t)) return { ok: false, error: "Enter a whole number" };
      const n = Number(t);
      if (!Number.isSafeInteger(n)) return { ok: false, error: "The number is too large to edit exactly" };
      return { ok: true, value: n };
    }
    case "number": {
      if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t)) return { ok: false, error: "Enter a number" };
      const n = Number(t);
      if (!Number.isFinite(n)) return { ok: false, error: "Enter a number" };
      return { ok: true, value: n };
    }
    case "json":
      try {
        return { ok: true, value: JSON.parse(input) as DbValue };
      } catch {
        return { ok: false, error: "Enter valid JSON" };
      }
    case "timestamp":
    case "date":
    case "time": {
      const p = PATTERNS[kind];
      const v = kind === "timestamp" ? t.replace("T", " ") : t;
      if (!p.re.test(v)) return { ok: false, error: `Enter ${p.hint}` };
      return { ok: true, value: v };
    }
    default:
      return { ok: true, value: input };
  }
}

// The text an editor starts with for a value.
export function editText(v: DbValue | undefined): string {
  if (v === null || v === undefined) return "";
  return typeof v === "string" ? v : JSON.stringify(v);
}

export interface TableRef {
  database: string;
  schema: string;
  table: string;
}

export function primaryKeyOf(columns: DbColumnInfo[]): string[] {
  return columns.filter((c) => c.isPrimaryKey).map((c) => c.name);
}

// Why a table cannot be edited, or null.
export function readOnlyReason(columns: DbColumnInfo[], objectType: string): string | null {
  if (objectType !== "table" && objectType !== "BASE TABLE") return "Views and other objects are read-only.";
  if (primaryKeyOf(columns).length === 0) return "This table has no primary key, so its rows cannot be told apart: it is read-only.";
  return null;
}

export function rowKey(row: DbRow, pk: string[]): string {
  return JSON.stringify(pk.map((k) => row[k] ?? null));
}

// Pending changes of one table: changed cells of loaded rows (by row key), rows to add and
// rows to delete. Values are the ones to send.
export interface Pending {
  updates: Map<string, { original: DbRow; changes: DbRow }>;
  inserts: Array<{ id: number; row: DbRow }>;
  deletes: Map<string, DbRow>;
}

export function emptyPending(): Pending {
  return { updates: new Map(), inserts: [], deletes: new Map() };
}

export function pendingCount(p: Pending): number {
  let n = p.inserts.length + p.deletes.size;
  for (const u of p.updates.values()) n += Object.keys(u.changes).length;
  return n;
}

function same(a: DbValue | undefined, b: DbValue | undefined): boolean {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

// Sets one cell of a loaded row; setting it back to the loaded value drops the change.
export function setCell(p: Pending, pk: string[], row: DbRow, column: string, value: DbValue): Pending {
  const key = rowKey(row, pk);
  const updates = new Map(p.updates);
  const entry = updates.get(key) ?? { original: row, changes: {} };
  const changes = { ...entry.changes };
  if (same(row[column], value)) delete changes[column];
  else changes[column] = value;
  if (Object.keys(changes).length === 0) updates.delete(key);
  else updates.set(key, { original: entry.original, changes });
  return { ...p, updates };
}

export function changedValue(p: Pending, pk: string[], row: DbRow, column: string): { changed: boolean; value: DbValue | undefined } {
  const u = p.updates.get(rowKey(row, pk));
  if (u && column in u.changes) return { changed: true, value: u.changes[column] };
  return { changed: false, value: row[column] };
}

let nextInsertId = 1;

// A new row starts with every column left out, so the server's defaults apply.
export function addRow(p: Pending): Pending {
  return { ...p, inserts: [...p.inserts, { id: nextInsertId++, row: {} }] };
}

export function setInsertCell(p: Pending, id: number, column: string, value: DbValue | undefined): Pending {
  return {
    ...p,
    inserts: p.inserts.map((r) => {
      if (r.id !== id) return r;
      const row = { ...r.row };
      if (value === undefined) delete row[column];
      else row[column] = value;
      return { id, row };
    }),
  };
}

export function removeInsert(p: Pending, id: number): Pending {
  return { ...p, inserts: p.inserts.filter((r) => r.id !== id) };
}

// Marks a loaded row for deletion, or takes the mark back.
export function toggleDelete(p: Pending, pk: string[], row: DbRow): Pending {
  const key = rowKey(row, pk);
  const deletes = new Map(p.deletes);
  if (deletes.has(key)) deletes.delete(key);
  else deletes.set(key, row);
  return { ...p, deletes };
}

export interface Batch {
  updates: DbUpdatePayload[];
  inserts: DbInsertPayload[];
  deletes: DbDeletePayload[];
}

// The batch of the pending changes. An update carries the loaded key values and the changed
// cells; a row marked for deletion sends no update.
export function composeBatch(ref: TableRef, pk: string[], p: Pending): Batch {
  const keyOf = (row: DbRow) => Object.fromEntries(pk.map((k) => [k, row[k] ?? null])) as DbRow;
  const updates: DbUpdatePayload[] = [];
  for (const [key, u] of p.updates) {
    if (p.deletes.has(key)) continue;
    const changes = Object.fromEntries(Object.entries(u.changes).filter(([k]) => !pk.includes(k)));
    if (Object.keys(changes).length === 0) continue;
    updates.push({ ...ref, primaryKey: pk, values: { ...changes, ...keyOf(u.original) } });
  }
  const inserts = p.inserts.filter((r) => Object.keys(r.row).length > 0).map((r) => ({ ...ref, row: r.row }));
  const deletes = [...p.deletes.values()].map((row) => ({ ...ref, ids: keyOf(row) }));
  return { updates, inserts, deletes };
}

function literal(v: DbValue): string {
  if (v === null) return "NULL";
  if (typeof v === "string") return `'${v.replace(/'/g, "''")}'`;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return `'${JSON.stringify(v).replace(/'/g, "''")}'`;
}

// A readable list of what the batch does, for the preview before saving. Values are sent as
// parameters; the text here only shows them.
export function describeBatch(ref: TableRef, pk: string[], b: Batch): string[] {
  const where = (row: DbRow) => pk.map((k) => `${k} = ${literal(row[k] ?? null)}`).join(" AND ");
  const out: string[] = [];
  for (const d of b.deletes) out.push(`DELETE FROM ${ref.table} WHERE ${where(d.ids)}`);
  for (const u of b.updates) {
    const set = Object.entries(u.values)
      .filter(([k]) => !pk.includes(k))
      .map(([k, v]) => `${k} = ${literal(v)}`)
      .join(", ");
    out.push(`UPDATE ${ref.table} SET ${set} WHERE ${where(u.values)}`);
  }
  for (const i of b.inserts) {
    const cols = Object.keys(i.row);
    out.push(`INSERT INTO ${ref.table} (${cols.join(", ")}) VALUES (${cols.map((c) => literal(i.row[c])).join(", ")})`);
  }
  return out;
}

// The next sort of a column when its header is clicked: none → ascending → descending → none.
export type Sort = { column: string; desc: boolean } | null;
export function nextSort(s: Sort, column: string): Sort {
  if (!s || s.column !== column) return { column, desc: false };
  if (!s.desc) return { column, desc: true };
  return null;
}

// The native side takes a plain column name with its direction and checks it.
export function orderByText(s: Sort): string | undefined {
  if (!s) return undefined;
  return `${s.column}${s.desc ? " DESC" : " ASC"}`;
}
