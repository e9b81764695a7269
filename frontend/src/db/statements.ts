// Splitting a console script into statements, and the one the console runs for a cursor.

export interface StatementRange {
  from: number;
  to: number;
  text: string;
}

// Statements end at a semicolon outside quotes ('…', "…", `…`), comments (-- and /* */) and
// dollar-quoted bodies ($$…$$, $tag$…$tag$). A backslash escapes the next character inside
// '…' only where the server reads it so (MySQL). Ranges keep their offsets in the script;
// texts are trimmed and empty statements dropped.
export function splitStatements(script: string, backslashEscapes = false): StatementRange[] {
  const out: StatementRange[] = [];
  let start = 0;
  let i = 0;
  const push = (end: number) => {
    const raw = script.slice(start, end);
    const lead = raw.length - raw.trimStart().length;
    const text = raw.trim();
    if (text !== "" && !onlyComments(text)) out.push({ from: start + lead, to: start + lead + text.length, text });
  };
  while (i < script.length) {
    const c = script[i];
    const next = script[i + 1];
    if (c === "'" || c === '"' || c === "`") {
      i = skipQuoted(script, i, c, backslashEscapes && c === "'");
    } else if (c === "-" && next === "-") {
      const nl = script.indexOf("\n", i);
      i = nl < 0 ? script.length : nl + 1;
    } else if (c === "/" && next === "*") {
      const end = script.indexOf("*/", i + 2);
      i = end < 0 ? script.length : end + 2;
    } else if (c === "$") {
      const tag = /^\$[A-Za-z_]?[A-Za-z0-9_]*\$/.exec(script.slice(i));
      if (tag && !/[A-Za-z0-9_]/.test(script[i - 1] ?? "")) {
        const end = script.indexOf(tag[0], i + tag[0].length);
        i = end < 0 ? script.length : end + tag[0].length;
      } else {
        i++;
      }
    } else if (c === ";") {
      push(i);
      i++;
      start = i;
    } else {
      i++;
    }
  }
  push(script.length);
  return out;
}

function skipQuoted(s: string, at: number, quote: string, backslash: boolean): number {
  let i = at + 1;
  while (i < s.length) {
    if (backslash && s[i] === "\\") {
      i += 2;
      continue;
    }
    if (s[i] === quote) {
      if (s[i + 1] === quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    i++;
  }
  return s.length;
}

function onlyComments(text: string): boolean {
  return text.replace(/--[^\n]*(\n|$)/g, "").replace(/\/\*[\s\S]*?(\*\/|$)/g, "").trim() === "";
}

// The statement to run: the selection when there is one, else the statement around the
// cursor; a cursor in the blank after a statement takes that statement.
export function statementAt(
  script: string,
  cursor: number,
  selection?: { from: number; to: number },
  backslashEscapes = false,
): string | null {
  if (selection && selection.to > selection.from) {
    const text = script.slice(selection.from, selection.to).trim().replace(/;\s*$/, "").trim();
    return text === "" ? null : text;
  }
  const all = splitStatements(script, backslashEscapes);
  let best: StatementRange | null = null;
  for (const s of all) {
    if (s.from <= cursor) best = s;
    if (cursor >= s.from && cursor <= s.to) return s.text;
  }
  if (best) return best.text;
  return all[0]?.text ?? null;
}

// A name as the driver quotes it: `…` for MySQL and MariaDB, "…" for the others, the quote
// doubled inside.
export function quoteName(driver: string, name: string): string {
  if (driver === "mysql" || driver === "mariadb") return "`" + name.replaceAll("`", "``") + "`";
  return '"' + name.replaceAll('"', '""') + '"';
}

// What a console opened from a table starts with: a query of that table by its full name.
export function tableQuery(driver: string, schema: string, table: string): string {
  const from = schema ? `${quoteName(driver, schema)}.${quoteName(driver, table)}` : quoteName(driver, table);
  return `SELECT * FROM ${from} LIMIT 100;\n`;
}
