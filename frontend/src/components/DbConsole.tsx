import { MySQL, PostgreSQL, SQLite, sql } from "@codemirror/lang-sql";
import { Compartment, EditorState } from "@codemirror/state";
import { keymap } from "@codemirror/view";
import { basicSetup, EditorView } from "codemirror";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { dbCommands } from "../commands/db";
import { keep, kept } from "../db/kept";
import { statementAt } from "../db/statements";
import type { DbQueryResult } from "../db/types";
import { DbGrid, type GridRow } from "./DbGrid";
import { ErrorLine, Modal } from "./Modal";

const DESTRUCTIVE = "Destructive operation detected.";

interface ResultTab {
  id: number;
  sql: string;
  result: DbQueryResult | null;
  error: string | null;
}

let nextTab = 1;

export function isAffectedOnly(r: DbQueryResult): number | null {
  if (r.columns.length === 0 && r.rows.length === 1 && typeof r.rows[0].affected_rows === "number") return r.rows[0].affected_rows;
  return null;
}

// Free SQL against one database of a connection: Ctrl+Enter runs the selection or the
// statement at the cursor; each run opens a result tab.
export function DbConsole(props: {
  // Where the script and the results are kept while the page is not shown.
  keepKey: string;
  // The script a new console starts with.
  initialText?: string;
  configId: string;
  database: string;
  driver: string;
  // Table name → its column names, for completion.
  schema: Record<string, string[]>;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const [tabs, setTabs] = useState<ResultTab[]>(() => kept(`${props.keepKey}:tabs`, () => []));
  const [shown, setShown] = useState<number | null>(() => kept(`${props.keepKey}:shown`, () => null));
  useEffect(() => {
    keep(`${props.keepKey}:tabs`, tabs);
    keep(`${props.keepKey}:shown`, shown);
  }, [tabs, shown, props.keepKey]);
  const [confirm, setConfirm] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const runRef = useRef<(allow?: boolean, text?: string) => void>(() => undefined);
  const language = useRef(new Compartment());

  const run = async (allow?: boolean, text?: string) => {
    const v = view.current;
    if (!v) return;
    const doc = v.state.doc.toString();
    const sel = v.state.selection.main;
    const stmt = text ?? statementAt(doc, sel.head, { from: sel.from, to: sel.to }, props.driver === "mysql");
    if (!stmt) return;
    setRunning(true);
    let tab: ResultTab;
    try {
      const result = await dbCommands.executeQuery(props.configId, props.database, stmt, allow ? true : undefined);
      tab = { id: nextTab++, sql: stmt, result, error: null };
    } catch (e) {
      const message = errorText(e);
      setRunning(false);
      if (!allow && message.startsWith(DESTRUCTIVE)) {
        setConfirm(stmt);
        return;
      }
      tab = { id: nextTab++, sql: stmt, result: null, error: message };
    }
    setRunning(false);
    setTabs((ts) => [...ts, tab].slice(-12));
    setShown(tab.id);
  };
  runRef.current = (allow, text) => void run(allow, text);

  useEffect(() => {
    if (!host.current) return;
    const dialect = props.driver === "mysql" ? MySQL : props.driver === "sqlite" ? SQLite : PostgreSQL;
    const fresh = props.initialText ?? "";
    const doc = kept(`${props.keepKey}:text`, () => fresh);
    const state = EditorState.create({
      doc,
      // The query it starts with is selected: Ctrl+Enter runs it, typing replaces it.
      selection: doc === fresh && fresh ? { anchor: 0, head: fresh.trimEnd().length } : undefined,
      extensions: [
        keymap.of([
          {
            key: "Mod-Enter",
            run: () => {
              runRef.current();
              return true;
            },
          },
        ]),
        basicSetup,
        EditorView.updateListener.of((u) => {
          if (u.docChanged) keep(`${props.keepKey}:text`, u.state.doc.toString());
        }),
        language.current.of(sql({ dialect, schema: props.schema, upperCaseKeywords: true })),
        EditorView.theme(
          {
            "&": { height: "100%", backgroundColor: "var(--bg)", color: "var(--text)" },
            ".cm-scroller": { overflow: "auto" },
            ".cm-content": { caretColor: "var(--text)" },
            ".cm-gutters": { backgroundColor: "var(--surface)", color: "var(--muted)", border: "none" },
            ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "rgba(255, 255, 255, 0.05)" },
            "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: "rgba(76, 141, 255, 0.35)" },
            ".cm-tooltip": { backgroundColor: "var(--surface)", color: "var(--text)", border: "1px solid var(--line)" },
            ".cm-tooltip-autocomplete ul li[aria-selected]": { backgroundColor: "#2d5bb5", color: "#fff" },
          },
          { dark: true },
        ),
      ],
    });
    const v = new EditorView({ state, parent: host.current });
    view.current = v;
    v.focus();
    return () => {
      v.destroy();
      view.current = null;
    };
  }, [props.driver]);

  // Completion follows the tree as it loads more tables and columns; the text stays.
  const schemaKey = JSON.stringify(props.schema);
  useEffect(() => {
    const dialect = props.driver === "mysql" ? MySQL : props.driver === "sqlite" ? SQLite : PostgreSQL;
    view.current?.dispatch({
      effects: language.current.reconfigure(sql({ dialect, schema: props.schema, upperCaseKeywords: true })),
    });
  }, [schemaKey]);

  const refuse = () => {
    setConfirm(null);
    view.current?.focus();
  };
  const current = tabs.find((t) => t.id === shown) ?? null;
  return (
    <div className="db-console">
      <div className="db-toolbar">
        <strong>Console · {props.database}</strong>
        <button className="primary" disabled={running} onClick={() => void run()}>
          Run (Ctrl+Enter)
        </button>
        {running && <span className="muted">Running…</span>}
      </div>
      <div className="db-editor" ref={host} aria-label="SQL editor" />
      <div className="db-result-tabs" role="tablist">
        {tabs.map((t, i) => (
          <div key={t.id} className={t.id === shown ? "db-result-tab active" : "db-result-tab"}>
            <button role="tab" aria-selected={t.id === shown} title={t.sql} onClick={() => setShown(t.id)}>
              {t.error ? "⚠ " : ""}Result {i + 1}
            </button>
            <button
              className="icon"
              aria-label="Close result"
              onClick={() => {
                setTabs((ts) => ts.filter((x) => x.id !== t.id));
                if (shown === t.id) setShown(null);
              }}
            >
              ×
            </button>
          </div>
        ))}
      </div>
      {current && <ResultView tab={current} />}
      {confirm !== null && (
        // Refusing is the default: the keyboard starts on Cancel.
        <Modal title="Run a destructive statement?" onClose={refuse}>
          <p>This statement can remove data or change the structure:</p>
          <pre className="db-preview">{confirm}</pre>
          <div className="actions">
            <button autoFocus onClick={refuse}>
              Cancel
            </button>
            <button
              className="danger"
              onClick={() => {
                const s = confirm;
                setConfirm(null);
                runRef.current(true, s);
              }}
            >
              Run it
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

function ResultView(props: { tab: ResultTab }) {
  const { tab } = props;
  if (tab.error) return <ErrorLine text={tab.error} />;
  const r = tab.result;
  if (!r) return null;
  const affected = isAffectedOnly(r);
  if (affected !== null) {
    return (
      <div className="ok">
        {affected} row{affected === 1 ? "" : "s"} affected · {r.executionTimeMs} ms
      </div>
    );
  }
  const rows: GridRow[] = r.rows.map((row, i) => ({ key: String(i), cells: row, state: "loaded", changed: new Set() }));
  return (
    <>
      <div className="muted">
        {r.rows.length} row{r.rows.length === 1 ? "" : "s"} · {r.executionTimeMs} ms
      </div>
      <DbGrid label="Query result" columns={r.columns} rows={rows} />
    </>
  );
}
