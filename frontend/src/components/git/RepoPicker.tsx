// Opening a working copy: a path field, a folder browser over the local disk, and the
// recently opened repositories.

import { useEffect, useState } from "react";
import { errorText } from "../../bridge";
import { gitCommands, type LocalDirSnapshot } from "../../commands/git";
import { ErrorLine, Modal } from "../Modal";

function FolderDialog(props: { start: string | null; onPick: (path: string) => void; onCancel: () => void }) {
  const [dir, setDir] = useState<LocalDirSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const go = (path: string | null) => {
    setError(null);
    gitCommands
      .listLocalDir(path)
      .then(setDir)
      .catch((e) => setError(errorText(e)));
  };
  useEffect(() => go(props.start), []);
  const folders = dir?.entries.filter((e) => e.isDir && !e.name.startsWith(".")) ?? [];
  return (
    <Modal title="Choose a folder" onClose={props.onCancel} wide>
      <div className="mono git-folder-path">{dir?.path ?? "…"}</div>
      <ErrorLine text={error} />
      <div className="git-folder-list" role="listbox" aria-label="Folders">
        {dir?.parentPath && (
          <button className="link" onClick={() => go(dir.parentPath)}>
            ..
          </button>
        )}
        {folders.map((f) => (
          <button key={f.path} className="link" onClick={() => go(f.path)} onDoubleClick={() => props.onPick(f.path)}>
            {f.name}/
          </button>
        ))}
        {dir && folders.length === 0 && <p className="muted">No folders here.</p>}
      </div>
      <div className="actions">
        <button onClick={props.onCancel}>Cancel</button>
        <button className="primary" disabled={!dir} onClick={() => dir && props.onPick(dir.path)}>
          Open this folder
        </button>
      </div>
    </Modal>
  );
}

export function RepoPicker(props: {
  recent: string[];
  busy: boolean;
  error: string | null;
  onOpen: (path: string) => void;
  onForget: (path: string) => void;
}) {
  const [path, setPath] = useState(props.recent[0] ?? "");
  const [browsing, setBrowsing] = useState(false);
  return (
    <div className="git-picker narrow">
      <h1>Open a repository</h1>
      <form
        className="git-open-row"
        onSubmit={(e) => {
          e.preventDefault();
          if (path.trim()) props.onOpen(path.trim());
        }}
      >
        <input autoFocus aria-label="Repository folder" placeholder="/path/to/working/copy" value={path} onChange={(e) => setPath(e.target.value)} />
        <button type="button" onClick={() => setBrowsing(true)}>
          Browse…
        </button>
        <button type="submit" className="primary" disabled={props.busy || !path.trim()}>
          Open
        </button>
      </form>
      <ErrorLine text={props.error} />
      {props.recent.length > 0 && (
        <>
          <h3>Recent repositories</h3>
          <ul className="git-recent">
            {props.recent.map((r) => (
              <li key={r}>
                <button className="link mono" onClick={() => props.onOpen(r)}>
                  {r}
                </button>
                <button className="icon" aria-label={`Forget ${r}`} title="Remove from the list" onClick={() => props.onForget(r)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {browsing && (
        <FolderDialog
          start={path.trim() || null}
          onPick={(p) => {
            setBrowsing(false);
            setPath(p);
            props.onOpen(p);
          }}
          onCancel={() => setBrowsing(false)}
        />
      )}
    </div>
  );
}
