import { describe, expect, it } from "vitest";
import { splitStatements, statementAt, tableQuery } from "./statements";

// "|" marks the cursor in each script; it is taken out before the run.
const CASES: Array<[string, string, string | null]> = [
  ["one statement", "SELECT 1|", "SELECT 1"],
  ["cursor in the second", "SELECT 1;\nSELECT |2;\nSELECT 3;", "SELECT 2"],
  ["cursor right after a semicolon", "SELECT 1;|\nSELECT 2", "SELECT 1"],
  ["cursor in the blank after the last", "SELECT 1;\nSELECT 2;\n\n|", "SELECT 2"],
  ["cursor before the first", "|\n\nSELECT 1; SELECT 2", "SELECT 1"],
  ["semicolon in a string", "SELECT 'a;b' AS x|; SELECT 2", "SELECT 'a;b' AS x"],
  ["doubled quote in a string", "SELECT 'it''s; fine'|; SELECT 2", "SELECT 'it''s; fine'"],
  ["semicolon in a quoted name", 'SELECT "a;b" FROM t|; SELECT 2', 'SELECT "a;b" FROM t'],
  ["semicolon in a line comment", "SELECT 1 -- not; here\n|FROM t; SELECT 2", "SELECT 1 -- not; here\nFROM t"],
  ["semicolon in a block comment", "SELECT /* a; b */ 1|; SELECT 2", "SELECT /* a; b */ 1"],
  [
    "dollar-quoted body",
    "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql|; SELECT 2",
    "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql",
  ],
  ["tagged dollar quote", "SELECT $x$ ; $x$|; SELECT 2", "SELECT $x$ ; $x$"],
  ["comment-only part is no statement", "SELECT 1;\n-- just a note\n|", "SELECT 1"],
  ["empty script", "|", null],
];

describe("statement at the cursor", () => {
  it.each(CASES)("%s", (_name, marked, want) => {
    const cursor = marked.indexOf("|");
    const script = marked.replace("|", "");
    expect(statementAt(script, cursor)).toBe(want);
  });

  it("runs the selection instead, without its trailing semicolon", () => {
    const script = "SELECT 1; SELECT 2; SELECT 3;";
    expect(statementAt(script, 0, { from: 10, to: 19 })).toBe("SELECT 2");
  });

  it("reads backslash escapes only where asked", () => {
    const script = "SELECT 'a\\'; b'; SELECT 2";
    expect(splitStatements(script, true).map((s) => s.text)).toEqual(["SELECT 'a\\'; b'", "SELECT 2"]);
    expect(splitStatements(script, false).map((s) => s.text)).toEqual(["SELECT 'a\\'", "b'; SELECT 2"]);
  });

  it("keeps each statement's place in the script", () => {
    const script = "  SELECT 1;\n  SELECT 2  ";
    expect(splitStatements(script)).toEqual([
      { from: 2, to: 10, text: "SELECT 1" },
      { from: 14, to: 22, text: "SELECT 2" },
    ]);
  });
});

describe("a console opened from a table", () => {
  it.each([
    ["postgres", "public", "items", 'SELECT * FROM "public"."items" LIMIT 100;\n'],
    ["postgres", "Sales", 'odd "name"', 'SELECT * FROM "Sales"."odd ""name""" LIMIT 100;\n'],
    ["mysql", "shop", "order`s", "SELECT * FROM `shop`.`order``s` LIMIT 100;\n"],
    ["sqlite", "main", "t", 'SELECT * FROM "main"."t" LIMIT 100;\n'],
    ["sqlite", "", "t", 'SELECT * FROM "t" LIMIT 100;\n'],
  ])("%s %s.%s", (driver, schema, table, query) => {
    expect(tableQuery(driver, schema, table)).toBe(query);
  });
});
