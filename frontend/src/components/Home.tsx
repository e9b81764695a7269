import { useState } from "react";
import { errorText } from "../bridge";
import {
  addGroup,
  commitPlan,
  deleteGroup,
  groupConnections,
  planDelete,
  planDuplicate,
  renameGroup,
  type VaultState,
} from "../connections";
import type { ConfigConnection, ShellProfile, VashelConfig, VaultEntry } from "../types";
import { ConfirmDialog, ErrorLine, FormDialog } from "./Modal";

export function Home(props: {
  config: VashelConfig;
  vault: VaultState;
  shells: ShellProfile[];
  defaultShell: string | null;
  vaultMessage: string | null;
  onUnlock: () => void;
  onOpenLocal: (shell: ShellProfile | null) => void;
  onConnect: (c: ConfigConnection) => void;
  onEdit: (c: ConfigConnection | null, groupId?: string) => void;
  onSaveConfig: (config: VashelConfig) => Promise<void>;
  onStored: (config: VashelConfig, entries: VaultEntry[]) => void;
}) {
  const [query, setQuery] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<ConfigConnection | null>(null);
  const [groupEdit, setGroupEdit] = useState<{ id: string | null; name: string } | null>(null);
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const sections = groupConnections(props.config, query);

  const run = async (work: () => Promise<void>) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const duplicate = (c: ConfigConnection) =>
    run(async () => {
      const plan = planDuplicate(props.config, props.vault, c.id);
      props.onStored(await commitPlan(plan), plan.entries);
    });

  const remove = (c: ConfigConnection) =>
    run(async () => {
      const plan = planDelete(props.config, props.vault, c.id);
      props.onStored(await commitPlan(plan), plan.entries);
      setDeleting(null);
    });

  const saveGroup = () =>
    run(async () => {
      if (!groupEdit || !groupEdit.name.trim()) return;
      const next = groupEdit.id
        ? renameGroup(props.config, groupEdit.id, groupEdit.name)
        : addGroup(props.config, groupEdit.name);
      await props.onSaveConfig(next);
      setGroupEdit(null);
    });

  const shell = props.shells.find((s) => s.id === props.defaultShell) ?? props.shells[0] ?? null;

  return (
    <div className="home">
      <div className="home-bar">
        <input
          className="search"
          placeholder="Search connections (Enter connects)"
          aria-label="Search connections"
          autoFocus
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || !query.trim()) return;
            // Without this the same Enter reaches the password prompt that opens and submits it.
            e.preventDefault();
            const first = sections.find((s) => s.connections.length > 0)?.connections[0];
            if (first) props.onConnect(first);
          }}
        />
        <div className="split">
          <button className="primary" onClick={() => props.onOpenLocal(shell)}>
            Local terminal
          </button>
          <select
            aria-label="Shell"
            value=""
            onChange={(e) => {
              const picked = props.shells.find((s) => s.id === e.target.value);
              if (picked) props.onOpenLocal(picked);
            }}
          >
            <option value="" disabled>
              Shell…
            </option>
            {props.shells.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        </div>
        <button onClick={() => props.onEdit(null)}>New connection</button>
        <button onClick={() => setGroupEdit({ id: null, name: "" })}>New group</button>
      </div>
      {!props.vault.unlocked && (
        <div className="banner">
          The vault is locked; saved passwords and keys are not available.
          <button onClick={props.onUnlock}>Unlock</button>
        </div>
      )}
      <ErrorLine text={props.vaultMessage} />
      <ErrorLine text={error} />
      {props.config.connections.length === 0 && (
        <div className="empty">
          <h2>No saved connections yet</h2>
          <p className="muted">Save an SSH server once and open it with a double click from here.</p>
          <button className="primary" onClick={() => props.onEdit(null)}>
            New connection
          </button>
        </div>
      )}
      {sections.map((section) => {
        const key = section.group?.id ?? "";
        const isCollapsed = collapsed[key] === true;
        return (
          <section key={key || "ungrouped"} className="group">
            {(section.group || sections.length > 1) && (
              <header>
                <button className="link" onClick={() => setCollapsed({ ...collapsed, [key]: !isCollapsed })}>
                  {isCollapsed ? "▸" : "▾"} {section.group?.name ?? "Ungrouped"}{" "}
                  <span className="muted">({section.connections.length})</span>
                </button>
                {section.group && (
                  <span className="group-actions">
                    <button onClick={() => props.onEdit(null, section.group!.id)}>Add</button>
                    <button onClick={() => setGroupEdit({ id: section.group!.id, name: section.group!.name })}>
                      Rename
                    </button>
                    <button onClick={() => run(() => props.onSaveConfig(deleteGroup(props.config, section.group!.id)))}>
                      Delete group
                    </button>
                  </span>
                )}
              </header>
            )}
            {!isCollapsed && (
              <div className="cards">
                {section.connections.map((c) => (
                  <div key={c.id} className="card" onDoubleClick={() => props.onConnect(c)}>
                    <div className="card-title">
                      <span className="os">{(c.detectedOsCode ?? c.connectionType ?? "ssh").toUpperCase()}</span>
                      {c.name}
                    </div>
                    <div className="muted">
                      {c.user}@{c.host}:{c.port}
                    </div>
                    <div className="card-actions">
                      <button className="primary" onClick={() => props.onConnect(c)}>
                        Connect
                      </button>
                      <button onClick={() => props.onEdit(c)}>Edit</button>
                      <button onClick={() => void duplicate(c)}>Duplicate</button>
                      <button onClick={() => setDeleting(c)}>Delete</button>
                    </div>
                  </div>
                ))}
              </div>
            )}
          </section>
        );
      })}
      {deleting && (
        <ConfirmDialog
          title="Delete connection"
          text={`Delete "${deleting.name}"${props.vault.unlocked ? " and its saved secret" : ""}?`}
          confirmLabel="Delete"
          onConfirm={() => remove(deleting)}
          onCancel={() => setDeleting(null)}
        />
      )}
      {groupEdit && (
        <FormDialog
          title={groupEdit.id ? "Rename group" : "New group"}
          submitLabel="Save"
          error={error}
          onSubmit={() => void saveGroup()}
          onCancel={() => setGroupEdit(null)}
        >
          <label>
            Name
            <input autoFocus value={groupEdit.name} onChange={(e) => setGroupEdit({ ...groupEdit, name: e.target.value })} />
          </label>
        </FormDialog>
      )}
    </div>
  );
}
