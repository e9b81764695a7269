// Editing saved connections. Secrets (passwords, private-key texts) live only in the vault: a
// connection record carries the id of its vault entry, never the secret itself.

import { vaultCommands } from "./commands/vault";
import { newId } from "./ids";
import { saveWholeConfig, withStoredKnownHosts } from "./store";
import type {
  ConfigConnection,
  ConfigGroup,
  SshConnectionInput,
  VashelConfig,
  VaultEntry,
} from "./types";

export type SecurityType = "password" | "key";

export interface ConnectionDraft {
  id: string | null;
  name: string;
  host: string;
  port: string;
  user: string;
  securityType: SecurityType;
  groupId: string;
  keyPath: string;
  // Empty keeps the stored secret unchanged.
  secret: string;
  allowMcpHeadless: boolean;
}

export interface VaultState {
  unlocked: boolean;
  entries: VaultEntry[];
}

export interface SavePlan {
  config: VashelConfig;
  entries: VaultEntry[];
  entriesChanged: boolean;
  secretDropped: boolean;
}

export function emptyDraft(groupId = ""): ConnectionDraft {
  return {
    id: null,
    name: "",
    host: "",
    port: "22",
    user: "",
    securityType: "password",
    groupId,
    keyPath: "",
    secret: "",
    allowMcpHeadless: false,
  };
}

export function draftFromConnection(c: ConfigConnection): ConnectionDraft {
  return {
    id: c.id,
    name: c.name,
    host: c.host,
    port: String(c.port),
    user: c.user,
    securityType: c.securityType === "key" ? "key" : "password",
    groupId: c.groupId ?? "",
    keyPath: c.keyPath ?? "",
    secret: "",
    allowMcpHeadless: c.allowMcpHeadless === true,
  };
}

// Answers the first problem of a draft, or null when it can be saved.
export function validateDraft(d: ConnectionDraft): string | null {
  if (!d.name.trim()) return "Name is required";
  if (!d.host.trim()) return "Host is required";
  if (!/^\d+$/.test(d.port.trim())) return "Port must be a number from 1 to 65535";
  const port = Number(d.port.trim());
  if (port < 1 || port > 65535) return "Port must be a number from 1 to 65535";
  if (!d.user.trim()) return "User is required";
  return null;
}

function withoutEmpty<T extends object>(record: T): T {
  const out = { ...record } as Record<string, unknown>;
  for (const key of Object.keys(out)) if (out[key] === undefined || out[key] === null) delete out[key];
  return out as T;
}

function upsertEntry(entries: VaultEntry[], entry: VaultEntry): VaultEntry[] {
  const at = entries.findIndex((e) => e.id === entry.id);
  if (at < 0) return [...entries, entry];
  const next = entries.slice();
  next[at] = entry;
  return next;
}

// Applies a draft to the document and the vault entries; nothing is sent yet.
export function planSave(config: VashelConfig, vault: VaultState, d: ConnectionDraft): SavePlan {
  const original = d.id ? config.connections.find((c) => c.id === d.id) : undefined;
  const id = original?.id ?? newId();
  let entries = vault.entries;
  let entriesChanged = false;
  let secretDropped = false;
  let vaultId = original?.vaultId ?? null;
  const name = d.name.trim();

  if (d.secret !== "") {
    if (vault.unlocked) {
      vaultId = vaultId ?? newId();
      entries = upsertEntry(entries, { id: vaultId, name, secret: d.secret });
      entriesChanged = true;
    } else {
      secretDropped = true;
    }
  } else if (vault.unlocked && vaultId) {
    const entry = entries.find((e) => e.id === vaultId);
    if (entry && entry.name !== name) {
      entries = upsertEntry(entries, { ...entry, name });
      entriesChanged = true;
    }
  }

  const record: ConfigConnection = withoutEmpty({
    ...(original ?? {}),
    id,
    name,
    host: d.host.trim(),
    port: Number(d.port.trim()),
    user: d.user.trim(),
    securityType: d.securityType,
    groupId: d.groupId || null,
    keyPath: d.securityType === "key" && d.keyPath.trim() ? d.keyPath.trim() : null,
    vaultId,
    allowMcpHeadless: d.allowMcpHeadless ? true : original?.allowMcpHeadless === false ? false : null,
  });

  const connections = original
    ? config.connections.map((c) => (c.id === id ? record : c))
    : [...config.connections, record];
  return { config: { ...config, connections }, entries, entriesChanged, secretDropped };
}

export function planDelete(config: VashelConfig, vault: VaultState, id: string): SavePlan {
  const target = config.connections.find((c) => c.id === id);
  const connections = config.connections.filter((c) => c.id !== id);
  let entries = vault.entries;
  let entriesChanged = false;
  if (target?.vaultId && vault.unlocked && entries.some((e) => e.id === target.vaultId)) {
    entries = entries.filter((e) => e.id !== target.vaultId);
    entriesChanged = true;
  }
  return { config: { ...config, connections }, entries, entriesChanged, secretDropped: false };
}

// A duplicate gets its own vault entry, so deleting one copy never takes the other's secret.
export function planDuplicate(config: VashelConfig, vault: VaultState, id: string): SavePlan {
  const at = config.connections.findIndex((c) => c.id === id);
  if (at < 0) return { config, entries: vault.entries, entriesChanged: false, secretDropped: false };
  const source = config.connections[at];
  const copy: ConfigConnection = { ...source, id: newId(), name: `${source.name} (copy)` };
  let entries = vault.entries;
  let entriesChanged = false;
  const secret = source.vaultId ? entries.find((e) => e.id === source.vaultId) : undefined;
  if (secret && vault.unlocked) {
    copy.vaultId = newId();
    entries = [...entries, { id: copy.vaultId, name: copy.name, secret: secret.secret }];
    entriesChanged = true;
  } else {
    delete copy.vaultId;
  }
  const connections = config.connections.slice();
  connections.splice(at + 1, 0, copy);
  return { config: { ...config, connections }, entries, entriesChanged, secretDropped: false };
}

// Sends a plan: through the vault when its entries changed (that also saves the document),
// else as a plain configuration save. Answers the document as stored.
export async function commitPlan(plan: SavePlan): Promise<VashelConfig> {
  if (plan.entriesChanged) {
    const config = await withStoredKnownHosts(plan.config);
    return vaultCommands.setEntries(config, plan.entries);
  }
  return saveWholeConfig(plan.config);
}

export function addGroup(config: VashelConfig, name: string, parent?: string): VashelConfig {
  const group: ConfigGroup = withoutEmpty({ id: newId(), name: name.trim(), parent: parent || null });
  return { ...config, groups: [...config.groups, group] };
}

export function renameGroup(config: VashelConfig, id: string, name: string): VashelConfig {
  return { ...config, groups: config.groups.map((g) => (g.id === id ? { ...g, name: name.trim() } : g)) };
}

// Deleting a group keeps its connections, ungrouped, and lifts its subgroups one level.
export function deleteGroup(config: VashelConfig, id: string): VashelConfig {
  const gone = config.groups.find((g) => g.id === id);
  const groups = config.groups
    .filter((g) => g.id !== id)
    .map((g) => (g.parent === id ? withoutEmpty({ ...g, parent: gone?.parent ?? null }) : g));
  const connections = config.connections.map((c) => {
    if (c.groupId !== id) return c;
    const { groupId: _dropped, ...rest } = c;
    return rest as ConfigConnection;
  });
  return { ...config, groups, connections };
}

export interface GroupSection {
  group: ConfigGroup | null;
  connections: ConfigConnection[];
}

export function isSshConnection(c: ConfigConnection): boolean {
  return !c.connectionType || c.connectionType === "ssh";
}

export function matchesQuery(c: ConfigConnection, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  // "user@host:port" as the cards show it, and its parts.
  return [c.name, `${c.user}@${c.host}:${c.port}`].some((t) => t.toLowerCase().includes(q));
}

// Sections in the user's group order, ungrouped connections last; with a query, empty
// sections are left out.
export function groupConnections(config: VashelConfig, query: string): GroupSection[] {
  const known = new Set(config.groups.map((g) => g.id));
  const sections: GroupSection[] = config.groups.map((g) => ({
    group: g,
    connections: config.connections.filter((c) => c.groupId === g.id && matchesQuery(c, query)),
  }));
  sections.push({
    group: null,
    connections: config.connections.filter(
      (c) => !(c.groupId && known.has(c.groupId)) && matchesQuery(c, query),
    ),
  });
  return sections.filter((s) => s.connections.length > 0 || (!query.trim() && s.group !== null));
}

// The fingerprint trusted for a host before its key changed, if any.
export function savedFingerprint(config: VashelConfig, host: string, port: number): string | null {
  return (config.knownHosts ?? []).find((k) => k.host === host && k.port === port)?.fingerprint ?? null;
}

// Why the page asks for a password before a connect.
export function passwordPromptText(c: ConfigConnection, vault: VaultState): string {
  if (c.vaultId && !vault.unlocked) {
    return "The vault is locked, so the saved password cannot be used. The password typed here is used for this session only.";
  }
  if (c.vaultId && !vault.entries.some((e) => e.id === c.vaultId)) {
    return "The saved password is missing from the vault. The password typed here is used for this session only.";
  }
  return "No password is saved for this connection. It is used for this session only.";
}

export function connectionInput(c: ConfigConnection): SshConnectionInput {
  return withoutEmpty({
    name: c.name,
    host: c.host,
    port: c.port,
    user: c.user,
    securityType: c.securityType === "key" ? "key" : "password",
    keyPath: c.keyPath ?? null,
    vaultId: c.vaultId ?? null,
    keepAliveIntervalMs: c.keepAliveIntervalMs ?? null,
    maxKeepAliveCount: c.maxKeepAliveCount ?? null,
    readyTimeoutMs: c.readyTimeoutMs ?? null,
    allowMcpHeadless: c.allowMcpHeadless ?? null,
  });
}
