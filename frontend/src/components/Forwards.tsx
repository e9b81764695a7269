import { useEffect, useMemo, useState } from "react";
import { errorText } from "../bridge";
import { tunnelCommands } from "../commands/tunnels";
import { isSshConnection } from "../connections";
import { describeForward, draftOf, forwardFromDraft, listenPortHint, type ForwardDraft } from "../forwards";
import type { PortForwardConfig, TunnelKindName, TunnelStatus, VashelConfig } from "../types";
import { keyWantsPassphrase } from "../session";
import { PasswordPrompt } from "./HostKeyDialog";
import { ConfirmDialog, ErrorLine, FormDialog } from "./Modal";

export function Forwards(props: { config: VashelConfig; onSaveConfig: (c: VashelConfig) => Promise<void> }) {
  const forwards = props.config.portForwards ?? [];
  const sshConnections = props.config.connections.filter(isSshConnection);
  const [status, setStatus] = useState<Record<string, TunnelStatus>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<ForwardDraft | null>(null);
  const [editError, setEditError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<PortForwardConfig | null>(null);
  const [askPassword, setAskPassword] = useState<PortForwardConfig | null>(null);
  const [askPassphrase, setAskPassphrase] = useState<PortForwardConfig | null>(null);
  const ids = useMemo(() => forwards.map((f) => f.id).join("\n"), [forwards]);

  // A key login that failed for want of its passphrase asks for it, once per failure.
  const failed = (id: string, text: string) => {
    setErrors((prev) => ({ ...prev, [id]: text }));
    const f = forwards.find((x) => x.id === id);
    const c = f && props.config.connections.find((x) => x.id === f.connectionId);
    if (f && keyWantsPassphrase(c?.securityType, text)) setAskPassphrase(f);
  };

  const refresh = () =>
    tunnelCommands
      .list()
      .then((list) => setStatus(Object.fromEntries(list.map((s) => [s.id, s]))))
      .catch((e) => setError(errorText(e)));

  useEffect(() => {
    void refresh();
    let stop: (() => void) | null = null;
    let cancelled = false;
    tunnelCommands
      .listenStatus(
        forwards.map((f) => f.id),
        (id, s) => {
          setStatus((prev) => ({ ...prev, [id]: s }));
          if (s.error) failed(id, s.error);
        },
      )
      .then((u) => (cancelled ? u() : (stop = u)))
      .catch((e) => setError(errorText(e)));
    return () => {
      cancelled = true;
      stop?.();
    };
  }, [ids]);

  // A connection without a saved secret gets its password for this start only.
  const start = (f: PortForwardConfig) => {
    const c = props.config.connections.find((x) => x.id === f.connectionId);
    if (c && !c.vaultId && c.securityType !== "key") setAskPassword(f);
    else void act(f.id, "start");
  };

  const act = async (id: string, what: "start" | "stop", password?: string) => {
    setErrors((prev) => ({ ...prev, [id]: "" }));
    try {
      if (what === "start") await tunnelCommands.start(id, password);
      else {
        await tunnelCommands.stop(id);
        await refresh();
      }
    } catch (e) {
      failed(id, errorText(e));
    }
  };

  const save = async () => {
    if (!editing) return;
    setEditError(null);
    try {
      const record = forwardFromDraft(editing);
      const list = editing.id ? forwards.map((f) => (f.id === record.id ? record : f)) : [...forwards, record];
      await props.onSaveConfig({ ...props.config, portForwards: list });
      setEditing(null);
    } catch (e) {
      setEditError(errorText(e));
    }
  };

  const remove = async (f: PortForwardConfig) => {
    try {
      if (status[f.id]?.status === "active") await tunnelCommands.stop(f.id);
      await props.onSaveConfig({ ...props.config, portForwards: forwards.filter((x) => x.id !== f.id) });
      setDeleting(null);
    } catch (e) {
      setError(errorText(e));
      setDeleting(null);
    }
  };

  const connectionName = (id: string) => props.config.connections.find((c) => c.id === id)?.name ?? "missing connection";

  return (
    <div className="page">
      <div className="home-bar">
        <h1>Port forwards</h1>
        <button className="primary" onClick={() => setEditing(draftOf(null, sshConnections[0]?.id ?? ""))}>
          New forward
        </button>
        <button
          onClick={() => {
            setError(null);
            tunnelCommands.startAllEnabled().catch((e) => setError(errorText(e)));
          }}
        >
          Start all enabled
        </button>
      </div>
      <ErrorLine text={error} />
      {forwards.length === 0 && <p className="muted">No port forwards saved yet.</p>}
      <table className="table">
        <tbody>
          {forwards.map((f) => {
            const s = status[f.id];
            const state = s?.status ?? "stopped";
            return (
              <tr key={f.id}>
                <td>
                  <span className={`dot ${state}`} title={state} /> {f.label}
                  {f.enabled && <span className="badge">auto</span>}
                  {f.description && <div className="muted">{f.description}</div>}
                </td>
                <td>{f.kind}</td>
                <td>{describeForward(s, f)}</td>
                <td>via {connectionName(f.connectionId)}</td>
                <td className="row-actions">
                  {state === "active" ? (
                    <button onClick={() => void act(f.id, "stop")}>Stop</button>
                  ) : (
                    <button className="primary" onClick={() => start(f)}>
                      Start
                    </button>
                  )}
                  <button onClick={() => setEditing(draftOf(f, ""))}>Edit</button>
                  <button onClick={() => setDeleting(f)}>Delete</button>
                  {errors[f.id] && <div className="error">{errors[f.id]}</div>}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {editing && (
        <FormDialog
          title={editing.id ? "Edit port forward" : "New port forward"}
          submitLabel="Save"
          error={editError}
          grid
          wide
          onSubmit={() => void save()}
          onCancel={() => setEditing(null)}
        >
          <label>
            Label
            <input autoFocus value={editing.label} onChange={(e) => setEditing({ ...editing, label: e.target.value })} />
          </label>
          <label>
            Kind
            <select
              value={editing.kind}
              onChange={(e) => setEditing({ ...editing, kind: e.target.value as TunnelKindName })}
            >
              <option value="local">Local (a port here reaches a target through the server)</option>
              <option value="remote">Remote (a port on the server reaches a target here)</option>
              <option value="dynamic">Dynamic (SOCKS5 proxy here)</option>
            </select>
          </label>
          <label className="span">
            SSH connection
            <select
              value={editing.connectionId}
              onChange={(e) => setEditing({ ...editing, connectionId: e.target.value })}
            >
              <option value="">Choose…</option>
              {sshConnections.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name} ({c.user}@{c.host})
                </option>
              ))}
            </select>
          </label>
          <label>
            {editing.kind === "remote" ? "Listen host on the server" : "Listen host"}
            <input
              placeholder="127.0.0.1"
              value={editing.listenHost}
              onChange={(e) => setEditing({ ...editing, listenHost: e.target.value })}
            />
          </label>
          <label>
            Listen port
            <input
              placeholder={listenPortHint(editing.kind)}
              value={editing.listenPort}
              onChange={(e) => setEditing({ ...editing, listenPort: e.target.value })}
            />
          </label>
          {editing.kind !== "dynamic" && (
            <>
              <label>
                Target host
                <input value={editing.remoteHost} onChange={(e) => setEditing({ ...editing, remoteHost: e.target.value })} />
              </label>
              <label>
                Target port
                <input value={editing.remotePort} onChange={(e) => setEditing({ ...editing, remotePort: e.target.value })} />
              </label>
            </>
          )}
          <label className="span">
            Description
            <input value={editing.description} onChange={(e) => setEditing({ ...editing, description: e.target.value })} />
          </label>
          <label className="check span">
            <input
              type="checkbox"
              checked={editing.enabled}
              onChange={(e) => setEditing({ ...editing, enabled: e.target.checked })}
            />
            Start with "Start all enabled"
          </label>
        </FormDialog>
      )}
      {askPassword && (
        <PasswordPrompt
          title={`Password for ${askPassword.label}`}
          onSubmit={(pw) => {
            const f = askPassword;
            setAskPassword(null);
            void act(f.id, "start", pw);
          }}
          onCancel={() => setAskPassword(null)}
        />
      )}
      {askPassphrase && (
        <PasswordPrompt
          title={`Passphrase for the key of ${askPassphrase.label}`}
          text="The key is protected by a passphrase. It is used for this start only."
          label="Passphrase"
          onSubmit={(passphrase) => {
            const f = askPassphrase;
            setAskPassphrase(null);
            void act(f.id, "start", passphrase);
          }}
          onCancel={() => setAskPassphrase(null)}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title="Delete port forward"
          text={`Delete "${deleting.label}"?`}
          confirmLabel="Delete"
          onConfirm={() => remove(deleting)}
          onCancel={() => setDeleting(null)}
        />
      )}
    </div>
  );
}
