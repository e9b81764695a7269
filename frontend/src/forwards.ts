// Editing saved port forwards and describing them.

import { newId } from "./ids";
import type { PortForwardConfig, TunnelKindName, TunnelStatus } from "./types";

export interface ForwardDraft {
  id: string | null;
  label: string;
  description: string;
  connectionId: string;
  kind: TunnelKindName;
  listenHost: string;
  listenPort: string;
  remoteHost: string;
  remotePort: string;
  enabled: boolean;
}

// The port a forward listens on when none is saved; 0 takes any free port.
export const DEFAULT_LISTEN_PORT: Record<TunnelKindName, number> = { local: 0, remote: 0, dynamic: 1080 };

export function listenPortHint(kind: TunnelKindName): string {
  const port = DEFAULT_LISTEN_PORT[kind];
  return port === 0 ? "empty or 0 = any free port" : `empty = ${port}, 0 = any free port`;
}

export function draftOf(f: PortForwardConfig | null, firstConnection: string): ForwardDraft {
  return {
    id: f?.id ?? null,
    label: f?.label ?? "",
    description: f?.description ?? "",
    connectionId: f?.connectionId ?? firstConnection,
    kind: f?.kind ?? "local",
    listenHost: f?.listenHost ?? "",
    listenPort: f?.listenPort !== undefined && f?.listenPort !== null ? String(f.listenPort) : "",
    remoteHost: f?.remoteHost ?? "",
    remotePort: f?.remotePort !== undefined && f?.remotePort !== null ? String(f.remotePort) : "",
    enabled: f?.enabled === true,
  };
}

function portOf(text: string, what: string): number | null {
  const t = text.trim();
  if (!t) return null;
  if (!/^\d+$/.test(t) || Number(t) > 65535) throw `${what} must be a number from 0 to 65535`;
  return Number(t);
}

export function forwardFromDraft(d: ForwardDraft): PortForwardConfig {
  if (!d.label.trim()) throw "Label is required";
  if (!d.connectionId) throw "Choose the SSH connection to forward through";
  const record: PortForwardConfig = {
    id: d.id ?? newId(),
    label: d.label.trim(),
    description: d.description.trim() || null,
    connectionId: d.connectionId,
    kind: d.kind,
    listenHost: d.listenHost.trim() || null,
    listenPort: portOf(d.listenPort, "Listen port"),
    remoteHost: d.kind === "dynamic" ? null : d.remoteHost.trim() || null,
    remotePort: d.kind === "dynamic" ? null : portOf(d.remotePort, "Remote port"),
    enabled: d.enabled,
  };
  if (record.kind !== "dynamic" && (!record.remoteHost || record.remotePort === null)) {
    throw "Target host and port are required";
  }
  for (const k of Object.keys(record) as Array<keyof PortForwardConfig>) if (record[k] === null) delete record[k];
  return record;
}

export function describeForward(s: TunnelStatus | undefined, f: PortForwardConfig): string {
  const local = `${s?.localHost ?? f.listenHost ?? "127.0.0.1"}:${s?.localPort ?? f.listenPort ?? DEFAULT_LISTEN_PORT[f.kind]}`;
  if (f.kind === "dynamic") return `SOCKS5 on ${local}`;
  const remote = `${f.remoteHost ?? "—"}:${f.remotePort ?? 0}`;
  return f.kind === "local" ? `${local} → ${remote}` : `remote ${f.listenHost ?? "127.0.0.1"}:${f.listenPort ?? 0} → ${remote}`;
}

