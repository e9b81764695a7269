// Saved database connections in the configuration, with their passwords in the vault.

import type { SavePlan, VaultState } from "../connections";
import { newId } from "../ids";
import type { VashelConfig, VaultEntry } from "../types";
import type { ConfigDbConnection, DbConnectionInput, DbDriverName } from "./types";

export const DRIVERS: Array<{ id: DbDriverName; label: string; port: number }> = [
  { id: "postgres", label: "PostgreSQL", port: 5432 },
  { id: "mysql", label: "MySQL / MariaDB", port: 3306 },
  { id: "sqlite", label: "SQLite", port: 0 },
];

export const TLS_MODES = ["disable", "allow", "prefer", "require", "verify-ca", "verify-full"];

export function dbConnectionsOf(config: VashelConfig): ConfigDbConnection[] {
  return Array.isArray(config.dbConnections) ? (config.dbConnections as ConfigDbConnection[]) : [];
}

export interface DbDraft {
  id: string | null;
  name: string;
  driver: DbDriverName;
  host: string;
  port: string;
  user: string;
  database: string;
  ssl: string;
  // Empty keeps the password already in the vault.
  password: string;
}

export function emptyDbDraft(): DbDraft {
  return { id: null, name: "", driver: "postgres", host: "127.0.0.1", port: "5432", user: "", database: "", ssl: "prefer", password: "" };
}

export function draftFromDb(c: ConfigDbConnection): DbDraft {
  const driver = (DRIVERS.find((d) => d.id === c.driver)?.id ?? "postgres") as DbDriverName;
  return {
    id: c.id,
    name: c.name,
    driver,
    host: c.host,
    port: String(c.port),
    user: c.user,
    database: c.database ?? "",
    ssl: c.ssl ?? "prefer",
    password: "",
  };
}

export function validateDbDraft(d: DbDraft): string | null {
  if (d.name.trim() === "") return "Enter a name";
  if (d.driver === "sqlite") return d.host.trim() === "" ? "Enter the database file" : null;
  if (d.host.trim() === "") return "Enter a host";
  if (!/^\d+$/.test(d.port.trim()) || Number(d.port) < 1 || Number(d.port) > 65535) return "Enter a port from 1 to 65535";
  if (d.user.trim() === "") return "Enter a user";
  return null;
}

function record(d: DbDraft, id: string, vaultId: string | null): ConfigDbConnection {
  const sqlite = d.driver === "sqlite";
  const r: ConfigDbConnection = {
    id,
    name: d.name.trim(),
    driver: d.driver,
    host: d.host.trim(),
    port: sqlite ? 0 : Number(d.port.trim()),
    user: sqlite ? "" : d.user.trim(),
  };
  if (!sqlite && d.database.trim() !== "") r.database = d.database.trim();
  if (!sqlite) r.ssl = d.ssl;
  if (vaultId) r.vaultId = vaultId;
  return r;
}

function upsert(entries: VaultEntry[], e: VaultEntry): VaultEntry[] {
  return entries.some((x) => x.id === e.id) ? entries.map((x) => (x.id === e.id ? e : x)) : [...entries, e];
}

// The password goes into the vault, never into the record; a locked vault drops it.
export function planDbSave(config: VashelConfig, vault: VaultState, d: DbDraft): SavePlan {
  const list = dbConnectionsOf(config);
  const original = d.id ? list.find((c) => c.id === d.id) : undefined;
  const id = original?.id ?? newId();
  let vaultId = original?.vaultId ?? null;
  let entries = vault.entries;
  let entriesChanged = false;
  let secretDropped = false;
  // A password an older record kept in the file moves into the vault.
  const password = d.password !== "" ? d.password : (original?.password ?? "");
  let keptInFile: string | null = null;
  if (password !== "" && d.driver !== "sqlite") {
    if (vault.unlocked) {
      vaultId = vaultId ?? newId();
      entries = upsert(entries, { id: vaultId, name: `Database: ${d.name.trim()}`, secret: password });
      entriesChanged = true;
    } else if (d.password !== "") {
      secretDropped = true;
    } else {
      keptInFile = password;
    }
  }
  const r = record(d, id, vaultId);
  if (keptInFile !== null) r.password = keptInFile;
  const next = original ? list.map((c) => (c.id === id ? r : c)) : [...list, r];
  return { config: { ...config, dbConnections: next }, entries, entriesChanged, secretDropped };
}

export function planDbDelete(config: VashelConfig, vault: VaultState, id: string): SavePlan {
  const list = dbConnectionsOf(config);
  const target = list.find((c) => c.id === id);
  let entries = vault.entries;
  let entriesChanged = false;
  if (target?.vaultId && vault.unlocked && entries.some((e) => e.id === target.vaultId)) {
    entries = entries.filter((e) => e.id !== target.vaultId);
    entriesChanged = true;
  }
  return { config: { ...config, dbConnections: list.filter((c) => c.id !== id) }, entries, entriesChanged, secretDropped: false };
}

// A duplicate gets its own copy of the password, so deleting one never takes the other's.
export function planDbDuplicate(config: VashelConfig, vault: VaultState, id: string): SavePlan {
  const list = dbConnectionsOf(config);
  const at = list.findIndex((c) => c.id === id);
  if (at < 0) return { config, entries: vault.entries, entriesChanged: false, secretDropped: false };
  const source = list[at];
  const copy: ConfigDbConnection = { ...source, id: newId(), name: `${source.name} (copy)` };
  delete copy.vaultId;
  delete copy.password;
  let entries = vault.entries;
  let entriesChanged = false;
  const secret = source.vaultId ? entries.find((e) => e.id === source.vaultId) : undefined;
  if (secret && vault.unlocked) {
    copy.vaultId = newId();
    entries = [...entries, { id: copy.vaultId, name: `Database: ${copy.name}`, secret: secret.secret }];
    entriesChanged = true;
  }
  const next = list.slice();
  next.splice(at + 1, 0, copy);
  return { config: { ...config, dbConnections: next }, entries, entriesChanged, secretDropped: false };
}

// What the connect and test commands take. A typed password (a test before saving) is used
// as it is; otherwise the vault's secret is named by its id.
export function connectionInput(c: ConfigDbConnection, typedPassword?: string): DbConnectionInput {
  const input: DbConnectionInput = { id: c.id, name: c.name, driver: c.driver, host: c.host, port: c.port, user: c.user };
  if (c.database) input.database = c.database;
  if (c.ssl) input.ssl = c.ssl;
  if (typedPassword !== undefined && typedPassword !== "") input.password = typedPassword;
  else if (c.vaultId) input.vaultId = c.vaultId;
  else if (c.password) input.password = c.password;
  return input;
}

// The database a connection opens first: its own, or the engine's usual one.
export function defaultDatabase(c: ConfigDbConnection): string {
  if (c.database) return c.database;
  if (c.driver === "postgres") return "postgres";
  if (c.driver === "sqlite") return "main";
  return "";
}

// The databases that views of more than one connection show: their tabs name the connection
// too, or two "SQL · app" tabs could not be told apart.
export function sharedDatabaseNames(views: Array<{ configId: string; database: string }>): Set<string> {
  const owners = new Map<string, Set<string>>();
  for (const v of views) {
    const set = owners.get(v.database) ?? new Set<string>();
    set.add(v.configId);
    owners.set(v.database, set);
  }
  return new Set([...owners].filter(([, ids]) => ids.size > 1).map(([db]) => db));
}
