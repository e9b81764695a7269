import { useState } from "react";
import { errorText } from "../bridge";
import { dbCommands } from "../commands/db";
import { commitPlan, type VaultState } from "../connections";
import {
  connectionInput,
  draftFromDb,
  DRIVERS,
  emptyDbDraft,
  planDbSave,
  TLS_MODES,
  validateDbDraft,
  type DbDraft,
} from "../db/connections";
import type { ConfigDbConnection } from "../db/types";
import type { VashelConfig, VaultEntry } from "../types";
import { FormDialog } from "./Modal";
import { withHome } from "../homePath";

export function DbConnectionEditor(props: {
  config: VashelConfig;
  vault: VaultState;
  connection: ConfigDbConnection | null;
  onSaved: (config: VashelConfig, entries: VaultEntry[], saved: ConfigDbConnection, warning: string | null) => void;
  onCancel: () => void;
}) {
  const [draft, setDraft] = useState<DbDraft>(() => (props.connection ? draftFromDb(props.connection) : emptyDbDraft()));
  const [error, setError] = useState<string | null>(null);
  const [tested, setTested] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<DbDraft>) => {
    setDraft((d) => ({ ...d, ...patch }));
    setTested(null);
  };
  const sqlite = draft.driver === "sqlite";
  const hasSecret = !!props.connection?.vaultId;

  // A SQLite file named from the home folder ("~/data.sqlite") is stored with the folder spelt out.
  const planned = async () => planDbSave(props.config, props.vault, sqlite ? { ...draft, host: await withHome(draft.host.trim()) } : draft);

  const save = async () => {
    const problem = validateDbDraft(draft);
    if (problem) return setError(problem);
    setBusy(true);
    setError(null);
    try {
      const plan = await planned();
      const stored = await commitPlan(plan);
      const list = (stored.dbConnections ?? plan.config.dbConnections) as ConfigDbConnection[];
      const id = props.connection?.id ?? list[list.length - 1].id;
      const saved = list.find((c) => c.id === id) ?? list[list.length - 1];
      props.onSaved(stored, plan.entries, saved, plan.secretDropped ? "The vault is locked: the connection was saved without its password." : null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const test = async () => {
    const problem = validateDbDraft(draft);
    if (problem) return setError(problem);
    setBusy(true);
    setError(null);
    setTested(null);
    try {
      const plan = await planned();
      const list = plan.config.dbConnections as ConfigDbConnection[];
      const rec = list.find((c) => c.id === draft.id) ?? list[list.length - 1];
      setTested(await dbCommands.testConnection(connectionInput(rec, draft.password)));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <FormDialog
      title={props.connection ? "Edit database connection" : "New database connection"}
      submitLabel="Save"
      busy={busy}
      error={error}
      grid
      wide
      onSubmit={() => void save()}
      onCancel={props.onCancel}
    >
      <label>
        Name
        <input autoFocus value={draft.name} onChange={(e) => set({ name: e.target.value })} />
      </label>
      <label>
        Engine
        <select
          value={draft.driver}
          onChange={(e) => {
            const d = DRIVERS.find((x) => x.id === e.target.value) ?? DRIVERS[0];
            set({ driver: d.id, port: d.port ? String(d.port) : "", host: d.id === "sqlite" ? "" : draft.host || "127.0.0.1" });
          }}
        >
          {DRIVERS.map((d) => (
            <option key={d.id} value={d.id}>
              {d.label}
            </option>
          ))}
        </select>
      </label>
      {sqlite ? (
        <label className="span">
          Database file
          <input value={draft.host} placeholder="/home/me/data.sqlite" onChange={(e) => set({ host: e.target.value })} />
        </label>
      ) : (
        <>
          <label>
            Host
            <input value={draft.host} onChange={(e) => set({ host: e.target.value })} />
          </label>
          <label>
            Port
            <input value={draft.port} inputMode="numeric" onChange={(e) => set({ port: e.target.value })} />
          </label>
          <label>
            Database (optional)
            <input value={draft.database} onChange={(e) => set({ database: e.target.value })} />
          </label>
          <label>
            User
            <input value={draft.user} onChange={(e) => set({ user: e.target.value })} />
          </label>
          <label>
            Password {hasSecret ? "(in the vault; leave empty to keep it)" : "(kept in the vault)"}
            <input type="password" value={draft.password} onChange={(e) => set({ password: e.target.value })} />
          </label>
          <label>
            TLS
            <select value={draft.ssl} onChange={(e) => set({ ssl: e.target.value })}>
              {TLS_MODES.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </label>
        </>
      )}
      {!props.vault.unlocked && !sqlite && (
        <div className="warn span">The vault is locked: a password typed here cannot be stored until you unlock it.</div>
      )}
      <div className="span actions left">
        <button type="button" disabled={busy} onClick={() => void test()}>
          Test connection
        </button>
        {tested && <span className="ok">{tested}</span>}
      </div>
    </FormDialog>
  );
}
