import { describe, expect, it } from "vitest";
import {
  addRow,
  composeBatch,
  describeBatch,
  editorKind,
  emptyPending,
  nextSort,
  orderByText,
  parseInput,
  pendingCount,
  readOnlyReason,
  setCell,
  setInsertCell,
  showCell,
  toggleDelete,
  type EditorKind,
} from "./grid";
import type { DbColumnInfo } from "./types";

const ref = { database: "d", schema: "public", table: "items" };
const pk = ["id"];

function col(name: string, dataType: string, isPrimaryKey = false): DbColumnInfo {
  return { name, dataType, nullable: true, isPrimaryKey, ordinal: 0, hasDefault: false, defaultValue: null, fkTable: null, fkColumn: null, fkSchema: null };
}

describe("cells", () => {
  it("shows NULL apart from empty text and keeps values as the rows carry them", () => {
    expect(showCell(null)).toEqual({ kind: "null" });
    expect(showCell("")).toEqual({ kind: "text", text: "", abbreviated: false });
    expect(showCell("2024-03-09 10:15:00")).toEqual({ kind: "text", text: "2024-03-09 10:15:00", abbreviated: false });
    expect(showCell("12345678901234567890.5")).toMatchObject({ text: "12345678901234567890.5" });
    expect(showCell({ b: 1, a: [2] })).toMatchObject({ text: '{"b":1,"a":[2]}' });
    expect(showCell(false)).toMatchObject({ text: "false" });
  });

  it("abbreviates long and multi-line text and marks binary columns", () => {
    const long = showCell("x".repeat(500));
    expect(long).toMatchObject({ kind: "text", abbreviated: true });
    expect(long.kind === "text" && long.text.length).toBe(121);
    expect(showCell("first\nsecond")).toEqual({ kind: "text", text: "first…", abbreviated: true });
    expect(showCell("\\x0102", "bytea").kind).toBe("binary");
  });
});

describe("cell editors", () => {
  const KINDS: Array<[string, EditorKind]> = [
    ["boolean", "boolean"],
    ["integer", "integer"],
    ["bigint", "integer"],
    ["numeric(10,2)", "number"],
    ["double precision", "number"],
    ["jsonb", "json"],
    ["timestamp without time zone", "timestamp"],
    ["datetime", "timestamp"],
    ["date", "date"],
    ["time with time zone", "time"],
    ["character varying", "text"],
    ["uuid", "text"],
  ];
  it.each(KINDS)("%s takes the %s editor", (type, kind) => expect(editorKind(type)).toBe(kind));

  const INPUTS: Array<[EditorKind, string, unknown]> = [
    ["boolean", "TRUE", true],
    ["boolean", "f", false],
    ["boolean", "maybe", "error"],
    ["integer", " 42 ", 42],
    ["integer", "-7", -7],
    ["integer", "4.5", "error"],
    ["integer", "9007199254740993", "error"],
    ["number", "1e3", 1000],
    ["number", "-.5", -0.5],
    ["number", "abc", "error"],
    ["json", '{"a":[1,null]}', { a: [1, null] }],
    ["json", "{a:1}", "error"],
    ["timestamp", "2024-03-09 10:15:00", "2024-03-09 10:15:00"],
    ["timestamp", "2024-03-09T10:15:00", "2024-03-09 10:15:00"],
    ["timestamp", "2024-03-09 10:15", "error"],
    ["date", "2024-03-09", "2024-03-09"],
    ["date", "09.03.2024", "error"],
    ["time", "10:15:00", "10:15:00"],
    ["time", "10:15", "error"],
    ["text", "  spaced  ", "  spaced  "],
    ["text", "", ""],
  ];
  it.each(INPUTS)("%s editor reads %j", (kind, input, want) => {
    const r = parseInput(kind, input);
    if (want === "error") expect(r.ok).toBe(false);
    else expect(r).toEqual({ ok: true, value: want });
  });
});

describe("pending changes and the batch", () => {
  const row1 = { id: 1, name: "a", note: null };
  const row2 = { id: 2, name: "b", note: "x" };

  it("sends changed cells with the loaded key and drops a change set back", () => {
    let p = setCell(emptyPending(), pk, row1, "name", "A");
    p = setCell(p, pk, row1, "note", null);
    p = setCell(p, pk, row2, "name", "B");
    p = setCell(p, pk, row2, "name", "b");
    expect(pendingCount(p)).toBe(1);
    expect(composeBatch(ref, pk, p)).toEqual({
      updates: [{ ...ref, primaryKey: ["id"], values: { name: "A", id: 1 } }],
      inserts: [],
      deletes: [],
    });
  });

  it("sets NULL distinctly from empty text", () => {
    const p = setCell(setCell(emptyPending(), pk, row2, "note", null), pk, row1, "note", "");
    expect(composeBatch(ref, pk, p).updates.map((u) => u.values)).toEqual([
      { note: null, id: 2 },
      { note: "", id: 1 },
    ]);
  });

  it("sends no update for a row marked for deletion, and unmarks it again", () => {
    let p = setCell(emptyPending(), pk, row1, "name", "A");
    p = toggleDelete(p, pk, row1);
    expect(composeBatch(ref, pk, p)).toEqual({ updates: [], inserts: [], deletes: [{ ...ref, ids: { id: 1 } }] });
    p = toggleDelete(p, pk, row1);
    expect(composeBatch(ref, pk, p).deletes).toEqual([]);
    expect(composeBatch(ref, pk, p).updates).toHaveLength(1);
  });

  it("adds new rows with only the cells typed, leaving out untouched ones", () => {
    let p = addRow(addRow(emptyPending()));
    const [first, second] = p.inserts;
    p = setInsertCell(p, first.id, "name", "new");
    p = setInsertCell(p, first.id, "note", null);
    expect(second.row).toEqual({});
    expect(composeBatch(ref, pk, p).inserts).toEqual([{ ...ref, row: { name: "new", note: null } }]);
  });

  it("keys rows by a composite key", () => {
    const key = ["a", "b"];
    const p = setCell(emptyPending(), key, { a: 1, b: "x", v: 0 }, "v", 5);
    expect(composeBatch(ref, key, p).updates[0].values).toEqual({ v: 5, a: 1, b: "x" });
  });

  it("previews the batch with values quoted", () => {
    let p = setCell(emptyPending(), pk, row1, "name", "O'Brien");
    p = toggleDelete(p, pk, row2);
    expect(describeBatch(ref, pk, composeBatch(ref, pk, p))).toEqual([
      "DELETE FROM items WHERE id = 2",
      "UPDATE items SET name = 'O''Brien' WHERE id = 1",
    ]);
  });

  it("makes tables without a primary key and views read-only", () => {
    expect(readOnlyReason([col("id", "integer", true)], "table")).toBeNull();
    expect(readOnlyReason([col("id", "integer")], "table")).toMatch(/no primary key/);
    expect(readOnlyReason([col("id", "integer", true)], "view")).toMatch(/read-only/);
  });
});

describe("sorting", () => {
  it("goes ascending, descending, off", () => {
    const a = nextSort(null, "id");
    const b = nextSort(a, "id");
    expect([a, b, nextSort(b, "id")]).toEqual([{ column: "id", desc: false }, { column: "id", desc: true }, null]);
    expect(nextSort(b, "name")).toEqual({ column: "name", desc: false });
    expect([orderByText(a), orderByText(b), orderByText(null)]).toEqual(["id ASC", "id DESC", undefined]);
  });
});
