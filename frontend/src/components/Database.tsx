import { useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { dbCommands } from "../commands/db";
import { commitPlan, type VaultState } from "../connections";
import { forget, keep, kept } from "../db/kept";
import { connectionInput, dbConnectionsOf, defaultDatabase, DRIVERS, planDbDelete, planDbDuplicate, sharedDatabaseNames } from "../db/connections";
import type { ConfigDbConnection, DbColumnInfo, DbObject } from "../db/types";
import type { VashelConfig, VaultEntry } from "../types";
import { DbConnectionEditor } from "./DbConnectionEditor";
import { DbConsole } from "./DbConsole";
import { DbTableView, type TableTarget } from "./DbTableView";
import { ConfirmDialog, ErrorLine } from "./Modal";
import { usePageShown } from "./PageSlots";
import { tableQuery } from "../db/statements";

type Status = { state: "idle" | "connecting" | "connected" | "error"; message?: string };

// What the tree has loaded, by path: "c" connection → databases, "c/d" → schemas,
// "c/d/s" → objects, "c/d/s/t" → columns.
interface TreeData {
  databases: Record<string, string[]>;
  schemas: Record<string, string[]>;
  objects: Record<string, DbObject[]>;
  columns: Record<string, DbColumnInfo[]>;
  errors: Record<string, string>;
}
const emptyTree = (): TreeData => ({ databases: {}, schemas: {}, objects: {}, columns: {}, errors: {} });

type View =
  | { id: string; kind: "table"; target: TableTarget }
  | { id: string; kind: "console"; configId: string; database: string; schema: string; initialText?: string };

function dbSettingsPageSize(config: VashelConfig): number {
  const s = config.dbClientSettings as { defaultPageSize?: number } | undefined;
  return s?.defaultPageSize && s.defaultPageSize > 0 ? s.defaultPageSize : 100;
}

const TABLE_KINDS = new Set(["table", "BASE TABLE"]);
function objectKindLabel(t: string): string {
  const l: Record<string, string> = { table: "Tables", "BASE TABLE": "Tables", view: "Views", VIEW: "Views", matview: "Materialized views", function: "Functions", procedure: "Procedures", trigger: "Triggers", sequence: "Sequences", index: "Indexes" };
  return l[t] ?? t;
}

export function Database(props: {
  config: VashelConfig;
  vault: VaultState;
  onStored: (config: VashelConfig, entries: VaultEntry[]) => void;
  onUnlock: () => void;
}) {
  const connections = dbConnectionsOf(props.config);
  const [editing, setEditing] = useState<ConfigDbConnection | "new" | null>(null);
  const [deleting, setDeleting] = useState<ConfigDbConnection | null>(null);
  const [status, setStatus] = useState<Record<string, Status>>(() => kept("page:status", () => ({})));
  const [tree, setTree] = useState<TreeData>(() => kept("page:tree", emptyTree));
  const [open, setOpen] = useState<Set<string>>(() => kept("page:open", () => new Set<string>()));
  const [filter, setFilter] = useState(() => kept("page:filter", () => ""));
  const [views, setViews] = useState<View[]>(() => kept("page:views", () => []));
  const [activeView, setActiveView] = useState<string | null>(() => kept("page:active", () => null));
  useEffect(() => {
    keep("page:status", status);
    keep("page:tree", tree);
    keep("page:open", open);
    keep("page:filter", filter);
    keep("page:views", views);
    keep("page:active", activeView);
  }, [status, tree, open, filter, views, activeView]);
  const closeView = (id: string) => {
    setViews((vs) => vs.filter((x) => x.id !== id));
    forget(`view:${id}`);
  };
  const [message, setMessage] = useState<string | null>(null);
  const filterBox = useRef<HTMLInputElement>(null);

  const byId = (id: string) => connections.find((c) => c.id === id);

  const put = <K extends keyof TreeData>(k: K, path: string, v: TreeData[K][string]) =>
    setTree((t) => ({ ...t, [k]: { ...t[k], [path]: v }, errors: { ...t.errors, [path]: undefined as unknown as string } }));
  const fail = (path: string, e: unknown) => setTree((t) => ({ ...t, errors: { ...t.errors, [path]: errorText(e) } }));

  const loadSchemas = async (cid: string, db: string) => {
    const path = `${cid}/${db}`;
    try {
      const s = (await dbCommands.listSchemas(cid, db)).map((x) => x.name);
      put("schemas", path, s);
      return s;
    } catch (e) {
      fail(path, e);
      return [];
    }
  };
  const loadObjects = async (cid: string, db: string, schema: string) => {
    const path = `${cid}/${db}/${schema}`;
    try {
      put("objects", path, await dbCommands.listObjects(cid, db, schema));
    } catch (e) {
      fail(path, e);
    }
  };
  const loadColumns = async (cid: string, db: string, schema: string, table: string) => {
    const path = `${cid}/${db}/${schema}/${table}`;
    try {
      put("columns", path, await dbCommands.tableColumns(cid, db, schema, table));
    } catch (e) {
      fail(path, e);
    }
  };

  // Lists the databases and opens the connection's own one with its main schema.
  const loadConnection = async (c: ConfigDbConnection) => {
    let dbs: string[] = [];
    try {
      dbs = (await dbCommands.listDatabases(c.id, c.database ?? undefined)).map((x) => x.name);
      put("databases", c.id, dbs);
    } catch (e) {
      fail(c.id, e);
    }
    const first = defaultDatabase(c) || dbs[0];
    if (!first) return;
    const schemas = await loadSchemas(c.id, first);
    const main = schemas.find((s) => s === "public" || s === first || s === "main") ?? (schemas.length === 1 ? schemas[0] : undefined);
    const next = new Set([c.id, `${c.id}/${first}`]);
    if (main) {
      await loadObjects(c.id, first, main);
      next.add(`${c.id}/${first}/${main}`);
    }
    setOpen((o) => new Set([...o, ...next]));
  };

  const connect = async (c: ConfigDbConnection) => {
    setStatus((s) => ({ ...s, [c.id]: { state: "connecting" } }));
    try {
      await dbCommands.connect(connectionInput(c));
      setStatus((s) => ({ ...s, [c.id]: { state: "connected" } }));
      await loadConnection(c);
      filterBox.current?.focus();
    } catch (e) {
      setStatus((s) => ({ ...s, [c.id]: { state: "error", message: errorText(e) } }));
    }
  };

  const disconnect = async (c: ConfigDbConnection) => {
    try {
      await dbCommands.disconnect(c.id);
    } catch (e) {
      setMessage(errorText(e));
    }
    setStatus((s) => ({ ...s, [c.id]: { state: "idle" } }));
    for (const v of views) if ((v.kind === "table" ? v.target.configId : v.configId) === c.id) closeView(v.id);
    setTree((t) => {
      const keep = <T,>(r: Record<string, T>) => Object.fromEntries(Object.entries(r).filter(([k]) => k !== c.id && !k.startsWith(`${c.id}/`)));
      return { databases: keep(t.databases), schemas: keep(t.schemas), objects: keep(t.objects), columns: keep(t.columns), errors: keep(t.errors) };
    });
  };

  const refresh = async () => {
    setTree(emptyTree());
    for (const c of connections) if (status[c.id]?.state === "connected") await loadConnection(c);
  };

  // Opening a branch loads it again, so an opened branch is never stale.
  const toggle = (path: string, load?: () => Promise<unknown>) => {
    const opening = !open.has(path);
    setOpen((o) => {
      const n = new Set(o);
      if (opening) n.add(path);
      else n.delete(path);
      return n;
    });
    if (opening) void load?.();
  };

  const openView = (v: View) => {
    setViews((vs) => (vs.some((x) => x.id === v.id) ? vs : [...vs, v]));
    setActiveView(v.id);
  };
  const openTable = (cid: string, db: string, o: DbObject) =>
    openView({ id: `t:${cid}/${db}/${o.schema}/${o.name}`, kind: "table", target: { configId: cid, database: db, schema: o.schema, table: o.name, objectType: o.objectType } });
  // A console opened from a table starts with a query of that table by its full name.
  const openConsole = (cid: string, db: string, schema: string, table?: string) =>
    openView({
      id: `q:${cid}/${db}:${Date.now()}`,
      kind: "console",
      configId: cid,
      database: db,
      schema,
      initialText: table ? tableQuery(byId(cid)?.driver ?? "postgres", schema, table) : undefined,
    });

  const needle = filter.trim().toLowerCase();
  const matches = (name: string) => needle === "" || name.toLowerCase().includes(needle);

  // Enter in the filter opens the first table or view that matches.
  const openFirstMatch = () => {
    for (const [path, objs] of Object.entries(tree.objects)) {
      if (!open.has(path)) continue;
      const o = objs.find((x) => matches(x.name) && x.objectType !== "function" && x.objectType !== "procedure" && x.objectType !== "trigger");
      if (o) {
        const [cid, db] = path.split("/");
        openTable(cid, db, o);
        return;
      }
    }
  };

  // Completion in the console: the tables of the console's schema with their columns, as far
  // as the tree has loaded them.
  const completion = (cid: string, db: string, schema: string) => {
    const out: Record<string, string[]> = {};
    for (const o of tree.objects[`${cid}/${db}/${schema}`] ?? []) {
      out[o.name] = (tree.columns[`${cid}/${db}/${schema}/${o.name}`] ?? []).map((c) => c.name);
    }
    return out;
  };

  useEffect(() => {
    if (activeView && !views.some((v) => v.id === activeView)) setActiveView(views[views.length - 1]?.id ?? null);
  }, [views, activeView]);

  const current = views.find((v) => v.id === activeView) ?? null;

  // Ctrl+Shift+L opens a console on the database of the view in front.
  const consoleHere = useRef<() => void>(() => undefined);
  consoleHere.current = () => {
    if (!current) return;
    if (current.kind === "table") openConsole(current.target.configId, current.target.database, current.target.schema, current.target.table);
    else openConsole(current.configId, current.database, current.schema);
  };
  const shown = usePageShown();
  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && !e.altKey && (e.key === "L" || e.key === "l")) {
        e.preventDefault();
        consoleHere.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown]);
  const commitDelete = async (c: ConfigDbConnection) => {
    try {
      if (status[c.id]?.state === "connected") await disconnect(c);
      const plan = planDbDelete(props.config, props.vault, c.id);
      props.onStored(await commitPlan(plan), plan.entries);
    } catch (e) {
      setMessage(errorText(e));
    }
    setDeleting(null);
  };

  // Tabs of databases that two connections share name their connection.
  const shared = sharedDatabaseNames(views.map((v) => (v.kind === "table" ? v.target : v)));
  return (
    <div className="db-page">
      <aside className="db-side">
        <div className="db-side-head">
          <h2>Databases</h2>
          <button autoFocus className="primary" onClick={() => setEditing("new")}>
            New connection
          </button>
        </div>
        {!props.vault.unlocked && (
          <div className="warn">
            The vault is locked; saved passwords are not available. <button onClick={props.onUnlock}>Unlock</button>
          </div>
        )}
        <ErrorLine text={message} />
        <div className="db-side-head">
          <input ref={filterBox} className="search" aria-label="Filter the tree" placeholder="Filter tables…" value={filter} onChange={(e) => setFilter(e.target.value)} onKeyDown={(e) => e.key === "Enter" && openFirstMatch()} />
          <button title="Refresh the tree" onClick={() => void refresh()}>
            ⟳
          </button>
        </div>
        {connections.length === 0 && <p className="muted">No database connections yet.</p>}
        <ul className="db-tree">
          {connections.map((c) => {
            const st = status[c.id] ?? { state: "idle" };
            const connected = st.state === "connected";
            return (
              <li key={c.id}>
                <div className="db-conn">
                  <span className={`dot ${st.state === "connected" ? "ready" : st.state}`} />
                  <button className="link" onClick={() => (connected ? toggle(c.id) : void connect(c))} title={`${DRIVERS.find((d) => d.id === c.driver)?.label ?? c.driver} ${c.driver === "sqlite" ? c.host : `${c.user}@${c.host}:${c.port}`}`}>
                    {c.name}
                  </button>
                  <span className="db-conn-actions">
                    {connected ? (
                      <>
                        <button onClick={() => openConsole(c.id, defaultDatabase(c) || (tree.databases[c.id] ?? [])[0] || "", c.driver === "postgres" ? "public" : defaultDatabase(c))}>Console</button>
                        <button onClick={() => void disconnect(c)}>Disconnect</button>
                      </>
                    ) : (
                      <button disabled={st.state === "connecting"} onClick={() => void connect(c)}>
                        {st.state === "connecting" ? "Connecting…" : "Connect"}
                      </button>
                    )}
                    <button onClick={() => setEditing(c)}>Edit</button>
                    <button
                      onClick={() => {
                        const plan = planDbDuplicate(props.config, props.vault, c.id);
                        commitPlan(plan).then((s) => props.onStored(s, plan.entries)).catch((e) => setMessage(errorText(e)));
                      }}
                    >
                      Duplicate
                    </button>
                    <button className="danger" onClick={() => setDeleting(c)}>
                      Delete
                    </button>
                  </span>
                </div>
                {st.state === "error" && <ErrorLine text={st.message ?? null} />}
                {connected && open.has(c.id) && (
                  <ul>
                    {tree.errors[c.id] && <ErrorLine text={tree.errors[c.id]} />}
                    {(tree.databases[c.id] ?? []).map((db) => {
                      const dp = `${c.id}/${db}`;
                      return (
                        <li key={db}>
                          <button className="link" onClick={() => toggle(dp, () => loadSchemas(c.id, db))}>
                            {open.has(dp) ? "▾" : "▸"} {db}
                          </button>
                          {open.has(dp) && (
                            <ul>
                              {tree.errors[dp] && <ErrorLine text={tree.errors[dp]} />}
                              {(tree.schemas[dp] ?? []).map((s) => {
                                const sp = `${dp}/${s}`;
                                const objs = (tree.objects[sp] ?? []).filter((o) => matches(o.name));
                                const kinds = [...new Set(objs.map((o) => o.objectType))];
                                return (
                                  <li key={s}>
                                    <button className="link" onClick={() => toggle(sp, () => loadObjects(c.id, db, s))}>
                                      {open.has(sp) ? "▾" : "▸"} {s}
                                    </button>
                                    <button className="link db-mini" title="SQL console here" onClick={() => openConsole(c.id, db, s)}>
                                      SQL
                                    </button>
                                    {open.has(sp) && (
                                      <ul>
                                        {tree.errors[sp] && <ErrorLine text={tree.errors[sp]} />}
                                        {kinds.map((k) => (
                                          <li key={k}>
                                            <span className="muted">{objectKindLabel(k)}</span>
                                            <ul>
                                              {objs
                                                .filter((o) => o.objectType === k)
                                                .map((o) => {
                                                  const tp = `${sp}/${o.name}`;
                                                  const browsable = TABLE_KINDS.has(o.objectType) || /view/i.test(o.objectType);
                                                  return (
                                                    <li key={o.name}>
                                                      {browsable ? (
                                                        <button className="link" aria-label={`Columns of ${o.name}`} onClick={() => toggle(tp, () => loadColumns(c.id, db, s, o.name))}>
                                                          {open.has(tp) ? "▾" : "▸"}
                                                        </button>
                                                      ) : null}
                                                      <button className="link" onClick={() => browsable && openTable(c.id, db, o)}>
                                                        {o.name}
                                                      </button>
                                                      {open.has(tp) && (
                                                        <ul className="db-columns">
                                                          {tree.errors[tp] && <ErrorLine text={tree.errors[tp]} />}
                                                          {(tree.columns[tp] ?? []).map((col) => (
                                                            <li key={col.name} title={col.fkTable ? `references ${col.fkSchema ? `${col.fkSchema}.` : ""}${col.fkTable}(${col.fkColumn})` : undefined}>
                                                              {col.isPrimaryKey ? <span className="db-pk">PK</span> : col.fkTable ? <span className="db-pk">FK</span> : null}
                                                              {col.name} <span className="db-type">{col.dataType}</span>
                                                              {!col.nullable && <span className="db-type"> not null</span>}
                                                              {col.hasDefault && <span className="db-type"> = {col.defaultValue ?? "default"}</span>}
                                                            </li>
                                                          ))}
                                                        </ul>
                                                      )}
                                                    </li>
                                                  );
                                                })}
                                            </ul>
                                          </li>
                                        ))}
                                      </ul>
                                    )}
                                  </li>
                                );
                              })}
                            </ul>
                          )}
                        </li>
                      );
                    })}
                  </ul>
                )}
              </li>
            );
          })}
        </ul>
      </aside>
      <section className="db-main">
        <div className="db-views" role="tablist">
          {views.map((v) => (
            <div key={v.id} className={v.id === activeView ? "db-view-tab active" : "db-view-tab"}>
              <button role="tab" aria-selected={v.id === activeView} onClick={() => setActiveView(v.id)}>
                {v.kind === "table" ? v.target.table : `SQL · ${v.database}`}
                {shared.has(v.kind === "table" ? v.target.database : v.database) && (
                  <span className="muted"> · {byId(v.kind === "table" ? v.target.configId : v.configId)?.name}</span>
                )}
              </button>
              <button className="icon" aria-label="Close view" onClick={() => closeView(v.id)}>
                ×
              </button>
            </div>
          ))}
        </div>
        {!current && <p className="muted db-hint">Connect, then open a table from the tree or a console.</p>}
        {views.map((v) => (
          <div key={v.id} className="db-view-body" hidden={v.id !== activeView}>
            {v.kind === "table" ? (
              <DbTableView keepKey={`view:${v.id}`} target={v.target} defaultPageSize={dbSettingsPageSize(props.config)} onOpenConsole={() => openConsole(v.target.configId, v.target.database, v.target.schema, v.target.table)} />
            ) : (
              <DbConsole keepKey={`view:${v.id}`} initialText={v.initialText} configId={v.configId} database={v.database} driver={byId(v.configId)?.driver ?? "postgres"} schema={completion(v.configId, v.database, v.schema)} />
            )}
          </div>
        ))}
      </section>
      {editing && (
        <DbConnectionEditor
          config={props.config}
          vault={props.vault}
          connection={editing === "new" ? null : editing}
          onCancel={() => setEditing(null)}
          onSaved={(cfg, entries, saved, warning) => {
            const isNew = editing === "new";
            setEditing(null);
            props.onStored(cfg, entries);
            setMessage(warning);
            // A new connection is opened right away; an edited one reconnects on its next use.
            if (isNew) void connect(saved);
            else if (status[saved.id]?.state === "connected") void disconnect(saved);
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title="Delete database connection"
          text={`Delete "${deleting.name}"${props.vault.unlocked ? " and its saved password" : ""}?`}
          confirmLabel="Delete"
          onConfirm={() => commitDelete(deleting)}
          onCancel={() => setDeleting(null)}
        />
      )}
    </div>
  );
}
