// Saved command snippets: the page that edits them and the palette that types one into the
// shown terminal.

import { useEffect, useMemo, useState } from "react";
import { errorText } from "../bridge";
import { draftOf, findSnippets, snippetLines, snippetsOf, validateSnippet, withoutSnippet, withSnippet, type SnippetDraft } from "../snippets";
import type { Snippet, VashelConfig } from "../types";
import { ConfirmDialog, ErrorLine, FormDialog, Modal } from "./Modal";

export function SnippetsPage(props: { config: VashelConfig; onSaveConfig: (c: VashelConfig) => Promise<void> }) {
  const [draft, setDraft] = useState<SnippetDraft | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<Snippet | null>(null);
  const [query, setQuery] = useState("");
  const list = findSnippets(snippetsOf(props.config), query);

  const save = async () => {
    if (!draft) return;
    const problem = validateSnippet(draft);
    if (problem) return setError(problem);
    try {
      await props.onSaveConfig(withSnippet(props.config, draft));
      setDraft(null);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="page snippets">
      <h1>Snippets</h1>
      <p className="muted">Commands you send often. In a terminal, Ctrl+Shift+P (or the Snippets button) opens the palette.</p>
      <div className="home-bar">
        <input className="search" placeholder="Find snippets" aria-label="Find snippets" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button
          className="primary"
          onClick={() => {
            setError(null);
            setDraft(draftOf(null));
          }}
        >
          New snippet
        </button>
      </div>
      <ErrorLine text={draft ? null : error} />
      <table className="table">
        <tbody>
          {list.map((s) => (
            <tr key={s.id}>
              <td>
                <strong>{s.label}</strong>
                {s.tags.map((t) => (
                  <span key={t} className="badge">
                    {t}
                  </span>
                ))}
                {s.description && <div className="muted">{s.description}</div>}
                <pre className="snippet-command">{s.command}</pre>
              </td>
              <td className="row-actions">
                <button
                  onClick={() => {
                    setError(null);
                    setDraft(draftOf(s));
                  }}
                >
                  Edit
                </button>
                <button onClick={() => setDeleting(s)}>Delete</button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {snippetsOf(props.config).length === 0 && <p className="muted">No snippets yet.</p>}
      {draft && (
        <FormDialog title={draft.id ? "Edit snippet" : "New snippet"} submitLabel="Save" error={error} wide onSubmit={() => void save()} onCancel={() => setDraft(null)}>
          <label>
            Label
            <input autoFocus value={draft.label} onChange={(e) => setDraft({ ...draft, label: e.target.value })} />
          </label>
          <label>
            Command
            <textarea className="mono" rows={5} value={draft.command} onChange={(e) => setDraft({ ...draft, command: e.target.value })} />
          </label>
          <label>
            Description (optional)
            <input value={draft.description} onChange={(e) => setDraft({ ...draft, description: e.target.value })} />
          </label>
          <label>
            Tags, separated by commas (optional)
            <input value={draft.tags} onChange={(e) => setDraft({ ...draft, tags: e.target.value })} />
          </label>
        </FormDialog>
      )}
      {deleting && (
        <ConfirmDialog
          title="Delete snippet"
          text={`Delete the snippet "${deleting.label}"?`}
          confirmLabel="Delete"
          onConfirm={async () => {
            const gone = deleting;
            setDeleting(null);
            await props.onSaveConfig(withoutSnippet(props.config, gone.id)).catch((e) => setError(errorText(e)));
          }}
          onCancel={() => setDeleting(null)}
        />
      )}
    </div>
  );
}

// target names the terminal the snippet goes to, or null when no terminal is shown.
export function SnippetPalette(props: {
  snippets: Snippet[];
  target: string | null;
  onSend: (command: string, run: boolean) => Promise<void>;
  onClose: () => void;
}) {
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const found = useMemo(() => findSnippets(props.snippets, query), [props.snippets, query]);
  const picked = found[Math.min(at, found.length - 1)] ?? null;
  useEffect(() => setAt(0), [query]);

  const send = async (run: boolean) => {
    if (!picked || !props.target) return;
    try {
      await props.onSend(picked.command, run);
      props.onClose();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const lines = picked ? snippetLines(picked.command) : [];
  return (
    <Modal title="Snippets" onClose={props.onClose} wide>
      <input
        autoFocus
        className="search"
        aria-label="Find a snippet"
        placeholder="Find a snippet (Enter runs it, Shift+Enter only types it)"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            const step = e.key === "ArrowDown" ? 1 : -1;
            setAt((i) => Math.max(0, Math.min(found.length - 1, i + step)));
          } else if (e.key === "Enter") {
            e.preventDefault();
            void send(!e.shiftKey);
          }
        }}
      />
      {!props.target && <p className="warn">Open a terminal tab first: snippets are typed into the shown terminal.</p>}
      <div className="palette">
        <ul className="palette-list" role="listbox">
          {found.map((s, i) => (
            <li key={s.id} role="option" aria-selected={s === picked} className={s === picked ? "active" : ""} onMouseEnter={() => setAt(i)} onClick={() => setAt(i)}>
              <strong>{s.label}</strong> {s.tags.map((t) => <span key={t} className="badge">{t}</span>)}
            </li>
          ))}
          {found.length === 0 && <li className="muted">{props.snippets.length ? "No snippet matches." : "No snippets yet: add them on the Snippets page."}</li>}
        </ul>
        {picked && (
          <div className="palette-preview">
            {picked.description && <p className="muted">{picked.description}</p>}
            {lines.length > 1 && <p className="warn">{lines.length} lines: each runs as its own command.</p>}
            <pre className="snippet-command">{lines.join("\n")}</pre>
          </div>
        )}
      </div>
      <ErrorLine text={error} />
      <div className="actions">
        <button onClick={props.onClose}>Cancel</button>
        <button disabled={!picked || !props.target} onClick={() => void send(false)}>
          Type only
        </button>
        <button className="primary" disabled={!picked || !props.target} onClick={() => void send(true)}>
          Run{props.target ? ` in ${props.target}` : ""}
        </button>
      </div>
    </Modal>
  );
}
