import { useState } from "react";
import { errorText } from "../bridge";
import {
  commitPlan,
  draftFromConnection,
  emptyDraft,
  planSave,
  validateDraft,
  type ConnectionDraft,
  type VaultState,
} from "../connections";
import type { ConfigConnection, VashelConfig, VaultEntry } from "../types";
import { FormDialog } from "./Modal";

export function ConnectionEditor(props: {
  config: VashelConfig;
  vault: VaultState;
  connection: ConfigConnection | null;
  groupId?: string;
  onSaved: (config: VashelConfig, entries: VaultEntry[], warning: string | null) => void;
  onCancel: () => void;
}) {
  const [draft, setDraft] = useState<ConnectionDraft>(() =>
    props.connection ? draftFromConnection(props.connection) : emptyDraft(props.groupId ?? ""),
  );
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<ConnectionDraft>) => setDraft((d) => ({ ...d, ...patch }));
  const hasSecret = !!props.connection?.vaultId && props.vault.entries.some((e) => e.id === props.connection?.vaultId);

  const save = async () => {
    const problem = validateDraft(draft);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const plan = planSave(props.config, props.vault, draft);
      const stored = await commitPlan(plan);
      props.onSaved(
        stored,
        plan.entries,
        plan.secretDropped ? "The vault is locked: the connection was saved without its secret." : null,
      );
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const secretLabel = draft.securityType === "key" ? "Private key" : "Password";
  return (
    <FormDialog
      title={props.connection ? "Edit connection" : "New connection"}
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
        Group
        <select value={draft.groupId} onChange={(e) => set({ groupId: e.target.value })}>
          <option value="">No group</option>
          {props.config.groups.map((g) => (
            <option key={g.id} value={g.id}>
              {g.name}
            </option>
          ))}
        </select>
      </label>
      <label>
        Host
        <input value={draft.host} placeholder="server.example.org" onChange={(e) => set({ host: e.target.value })} />
      </label>
      <label>
        Port
        <input value={draft.port} inputMode="numeric" onChange={(e) => set({ port: e.target.value })} />
      </label>
      <label>
        User
        <input value={draft.user} onChange={(e) => set({ user: e.target.value })} />
      </label>
      <label>
        Authentication
        <select
          value={draft.securityType}
          onChange={(e) => set({ securityType: e.target.value === "key" ? "key" : "password" })}
        >
          <option value="password">Password</option>
          <option value="key">Private key</option>
        </select>
      </label>
      {draft.securityType === "key" && (
        <label className="span">
          Key file (optional when the key is stored in the vault)
          <input value={draft.keyPath} placeholder="~/.ssh/id_ed25519" onChange={(e) => set({ keyPath: e.target.value })} />
        </label>
      )}
      <label className="span">
        {secretLabel} {hasSecret ? "(stored in the vault; leave empty to keep it)" : "(kept in the vault)"}
        {draft.securityType === "key" ? (
          <textarea
            rows={5}
            spellCheck={false}
            value={draft.secret}
            placeholder="-----BEGIN OPENSSH PRIVATE KEY-----"
            onChange={(e) => set({ secret: e.target.value })}
          />
        ) : (
          <input type="password" value={draft.secret} onChange={(e) => set({ secret: e.target.value })} />
        )}
      </label>
      {!props.vault.unlocked && (
        <div className="warn span">The vault is locked: a secret typed here cannot be stored until you unlock it.</div>
      )}
      <label className="check span">
        <input
          type="checkbox"
          checked={draft.allowMcpHeadless}
          onChange={(e) => set({ allowMcpHeadless: e.target.checked })}
        />
        Let AI tools connect to this host on their own (MCP)
      </label>
    </FormDialog>
  );
}
