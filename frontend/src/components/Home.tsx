import { useState } from "react";
import { groupTree, loadFolded, moveConnection, moveGroup, saveFolded, type GroupNode } from "../groups";
import { errorText } from "../bridge";
import {
  addGroup,
  commitPlan,
  deleteGroup,
  matchesQuery,
  planDelete,
  planDuplicate,
  renameGroup,
  type VaultState,
} from "../connections";
import type { ConfigConnection, ShellProfile, VashelConfig, VaultEntry } from "../types";
import { ConfirmDialog, ErrorLine, FormDialog } from "./Modal";

const CONNECTION_DRAG = "application/x-vashel-connection";
const GROUP_DRAG = "application/x-vashel-group";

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
  const [groupEdit, setGroupEdit] = useState<{ id: string | null; name: string; parent?: string } | null>(null);
  const [folded, setFolded] = useState<Set<string>>(() => loadFolded(window.localStorage ?? null));
  const [dropOn, setDropOn] = useState<string | null>(null);
  const filtering = query.trim() !== "";
  const tree = groupTree(props.config, (c) => matchesQuery(c, query));
  // Display order, for Enter in the search field.
  const inOrder = (nodes: GroupNode[]): ConfigConnection[] =>
    nodes.flatMap((n) => (folded.has(n.group.id) && !filtering ? [] : [...n.connections, ...inOrder(n.groups)]));
  const firstMatch = [...inOrder(tree.groups), ...tree.ungrouped][0];

  const toggleFold = (id: string) => {
    const next = new Set(folded);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setFolded(next);
    saveFolded(window.localStorage ?? null, next);
  };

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
        : addGroup(props.config, groupEdit.name, groupEdit.parent);
      await props.onSaveConfig(next);
      setGroupEdit(null);
    });

  const shell = props.shells.find((s) => s.id === props.defaultShell) ?? props.shells[0] ?? null;

  // Drops: a connection is filed under the group (null: out of every group); a group goes
  // inside it (null: to the top), unless that would put it inside itself.
  const dropZone = (groupId: string | null) => ({
    onDragOver: (e: React.DragEvent) => {
      const types = e.dataTransfer.types;
      if (!types.includes(CONNECTION_DRAG) && !types.includes(GROUP_DRAG)) return;
      e.preventDefault();
      e.stopPropagation();
      setDropOn(groupId ?? "");
    },
    onDragLeave: () => setDropOn((d) => (d === (groupId ?? "") ? null : d)),
    onDrop: (e: React.DragEvent) => {
      e.preventDefault();
      e.stopPropagation();
      setDropOn(null);
      const connection = e.dataTransfer.getData(CONNECTION_DRAG);
      const group = e.dataTransfer.getData(GROUP_DRAG);
      if (connection) {
        const current = props.config.connections.find((c) => c.id === connection);
        if (current && (current.groupId ?? null) !== groupId) void run(() => props.onSaveConfig(moveConnection(props.config, connection, groupId)));
      } else if (group && group !== groupId) {
        const next = moveGroup(props.config, group, groupId);
        if (next) void run(() => props.onSaveConfig(next));
        else setError("A group cannot be moved into itself or into one of its own subgroups.");
      }
    },
  });

  const cards = (list: ConfigConnection[]) => (
    <div className="cards">
      {list.map((c) => (
        <div
          key={c.id}
          className="card"
          draggable
          onDragStart={(e) => {
            e.dataTransfer.setData(CONNECTION_DRAG, c.id);
            e.dataTransfer.effectAllowed = "move";
          }}
          onDoubleClick={() => props.onConnect(c)}
        >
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
  );

  const renderGroup = (node: GroupNode, depth: number) => {
    const g = node.group;
    if (filtering && node.total === 0) return null;
    const isFolded = folded.has(g.id) && !filtering;
    return (
      <section key={g.id} className={dropOn === g.id ? "group drop" : "group"} style={{ marginLeft: depth * 18 }} {...dropZone(g.id)}>
        <header
          draggable
          onDragStart={(e) => {
            e.stopPropagation();
            e.dataTransfer.setData(GROUP_DRAG, g.id);
            e.dataTransfer.effectAllowed = "move";
          }}
        >
          <button className="link" aria-expanded={!isFolded} onClick={() => toggleFold(g.id)}>
            {isFolded ? "▸" : "▾"} {g.name} <span className="muted">({node.total})</span>
          </button>
          <span className="group-actions">
            <button onClick={() => props.onEdit(null, g.id)}>Add</button>
            <button onClick={() => setGroupEdit({ id: null, name: "", parent: g.id })}>Subgroup</button>
            <button onClick={() => setGroupEdit({ id: g.id, name: g.name })}>Rename</button>
            <button onClick={() => run(() => props.onSaveConfig(deleteGroup(props.config, g.id)))}>Delete group</button>
          </span>
        </header>
        {!isFolded && (
          <>
            {cards(node.connections)}
            {node.groups.map((child) => renderGroup(child, 1))}
          </>
        )}
      </section>
    );
  };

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
            if (!firstMatch) return;
            // The page stays mounted: coming back, the field is empty for the next search.
            setQuery("");
            props.onConnect(firstMatch);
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
      {filtering && !firstMatch && props.config.connections.length > 0 && <p className="muted">No connection matches “{query.trim()}”.</p>}
      {tree.groups.map((node) => renderGroup(node, 0))}
      {(tree.ungrouped.length > 0 || (props.config.groups.length > 0 && !filtering)) && (
        <section className={dropOn === "" ? "group drop" : "group"} {...dropZone(null)}>
          {props.config.groups.length > 0 && (
            <header>
              <span className="muted">Ungrouped ({tree.ungrouped.length})</span>
            </header>
          )}
          {cards(tree.ungrouped)}
        </section>
      )}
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
          title={groupEdit.id ? "Rename group" : groupEdit.parent ? "New subgroup" : "New group"}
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
