// The notes workspace: the tree with tags and search on the left, the editor beside its live
// preview, and the notes that link to the open one.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, listen } from "../bridge";
import { appCommands } from "../commands/app";
import { notesCommands, type NoteMeta, type SearchResult, type TagCount, type TreeNode } from "../commands/notes";
import { Autosaver, type SaveState } from "../notes/autosave";
import { resolveLink } from "../notes/links";
import { bodyOf, excerptParts, imageType, isImagePath, linkAction, renderNote } from "../notes/render";
import { dirOf, moveRequest, prunedTree, stemOf, visibleRows, withTag } from "../notes/tree";
import { ConfirmDialog, ErrorLine, FormDialog } from "./Modal";
import { NoteEditor } from "./NoteEditor";

interface OpenNote {
  path: string;
  initial: string;
  text: string;
}

type Dialog = { kind: "note" | "folder"; dir: string } | { kind: "rename"; path: string } | { kind: "delete"; path: string };

const SAVE_LABEL: Record<SaveState, string> = {
  saved: "Saved",
  pending: "Unsaved changes",
  saving: "Saving…",
  failed: "Not saved",
};

function base64Of(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error?.message ?? "the file could not be read");
    reader.readAsDataURL(file);
  });
}

// "a/b" + "attachments/x.png" → "a/b/attachments/x.png"; leading "./" is dropped.
function underFolder(dir: string, src: string): string {
  const clean = src.replace(/^\.\//, "");
  return dir ? `${dir}/${clean}` : clean;
}

export function Notes() {
  const [tree, setTree] = useState<TreeNode[]>([]);
  const [notes, setNotes] = useState<NoteMeta[]>([]);
  const [tags, setTags] = useState<TagCount[]>([]);
  const [tag, setTag] = useState<string | null>(null);
  const [closed, setClosed] = useState<Set<string>>(new Set());
  const [selectedDir, setSelectedDir] = useState("");
  const [open, setOpen] = useState<OpenNote | null>(null);
  const [backlinks, setBacklinks] = useState<NoteMeta[]>([]);
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const [saveError, setSaveError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<SearchResult[] | null>(null);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [dialogName, setDialogName] = useState("");
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const saver = useRef<Autosaver | null>(null);
  // Attachments stored in this run, as data URLs for the preview.
  const images = useRef(new Map<string, string>());

  const refresh = useCallback(async () => {
    const [t, l, g] = await Promise.all([notesCommands.tree(), notesCommands.list(), notesCommands.tags()]);
    setTree(t);
    setNotes(l);
    setTags(g);
  }, []);

  // Each action starts without the message of the one before.
  const run = useCallback(async (work: () => Promise<void>) => {
    setError(null);
    setInfo(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    void run(async () => {
      await notesCommands.init();
      await refresh();
    });
    return () => {
      void saver.current?.flush();
      saver.current?.dispose();
    };
  }, []);

  const loadBacklinks = useCallback((path: string) => {
    notesCommands
      .backlinks(path)
      .then((list) => {
        setBacklinks(list);
        // The page's console line lets the window tests see the panel's content.
        console.info(`notes: backlinks of ${path}: ${list.map((b) => b.path).join(", ") || "none"}`);
      })
      .catch((e) => setError(errorText(e)));
  }, []);

  const openNote = useCallback(
    (path: string) =>
      run(async () => {
        await saver.current?.flush();
        saver.current?.dispose();
        const note = await notesCommands.read(path);
        saver.current = new Autosaver(
          note.content,
          async (text) => {
            await notesCommands.write(note.path, text);
            const [l, g] = await Promise.all([notesCommands.list(), notesCommands.tags()]);
            setNotes(l);
            setTags(g);
          },
          (state, err) => {
            setSaveState(state);
            setSaveError(err);
          },
        );
        setSaveState("saved");
        setSaveError(null);
        setOpen({ path: note.path, initial: note.content, text: note.content });
        setSelectedDir(dirOf(note.path));
        loadBacklinks(note.path);
      }),
    [run, loadBacklinks],
  );

  // Search as the query is typed, a moment after the last key.
  useEffect(() => {
    if (!query.trim()) {
      setResults(null);
      setSearchError(null);
      return;
    }
    const t = setTimeout(() => {
      notesCommands
        .search(query)
        .then((r) => {
          setResults(r);
          setSearchError(null);
        })
        .catch((e) => setSearchError(errorText(e)));
    }, 250);
    return () => clearTimeout(t);
  }, [query]);

  const shownTree = useMemo(() => {
    if (tag === null) return tree;
    return prunedTree(tree, new Set(withTag(notes, tag).map((n) => n.path)));
  }, [tree, notes, tag]);
  const rows = visibleRows(shownTree, tag === null ? closed : new Set());

  const preview = useMemo(() => {
    if (!open) return "";
    const dir = dirOf(open.path);
    return renderNote(bodyOf(open.text), (src) => images.current.get(underFolder(dir, src)) ?? null);
  }, [open?.text, open?.path]);

  const onImage = useCallback(
    async (image: File | string): Promise<string | null> => {
      if (!open) return null;
      try {
        const isPath = typeof image === "string";
        const data = isPath ? await notesCommands.readFileBase64(image) : await base64Of(image);
        const type = isPath ? imageType(image) : image.type;
        const name = isPath ? image.slice(image.lastIndexOf("/") + 1) : image.name || `pasted.${type.split("/")[1] || "png"}`;
        const stored = await notesCommands.attach(open.path, name, data);
        images.current.set(stored, `data:${type};base64,${data}`);
        const dir = dirOf(open.path);
        const relative = dir && stored.startsWith(`${dir}/`) ? stored.slice(dir.length + 1) : stored;
        return `![${name.replace(/\.[^.]*$/, "").replace(/[[\]]/g, "")}](${relative})`;
      } catch (e) {
        setError(errorText(e));
        return null;
      }
    },
    [open?.path],
  );

  // Files dragged in from outside arrive from the window as paths.
  const insertRef = useRef<((text: string) => void) | null>(null);
  const onImageRef = useRef(onImage);
  onImageRef.current = onImage;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    listen<{ paths?: unknown }>("vashel://drag-drop", (payload) => {
      const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p): p is string => typeof p === "string" && isImagePath(p)) : [];
      void (async () => {
        for (const path of paths) {
          const text = insertRef.current ? await onImageRef.current(path) : null;
          if (text) insertRef.current?.(text);
        }
      })();
    })
      .then((u) => (gone ? u() : (stop = u)))
      .catch(() => undefined);
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  const followLink = (e: React.MouseEvent) => {
    const a = (e.target as Element).closest("a");
    if (!a) return;
    e.preventDefault();
    const action = linkAction(a.getAttribute("href"));
    if (action.kind === "web") {
      appCommands.openUrl(action.url).catch((err) => setError(errorText(err)));
    } else if (action.kind === "note") {
      const path = resolveLink(action.target, notes);
      if (path) void openNote(path);
      else {
        // A link to a note that is not there yet offers to create it under the linked name.
        const slash = action.target.lastIndexOf("/");
        setInfo(null);
        setDialog({ kind: "note", dir: slash > 0 ? action.target.slice(0, slash) : "" });
        setDialogError(null);
        setDialogName(slash > 0 ? action.target.slice(slash + 1) : action.target);
      }
    }
  };

  const drop = (dir: string, e: React.DragEvent) => {
    e.preventDefault();
    setDropTarget(null);
    const path = e.dataTransfer.getData("application/x-vashel-note");
    const request = path ? moveRequest(path, dir) : null;
    if (!request) return;
    void run(async () => {
      if (open?.path === request.oldPath) await saver.current?.flush();
      const moved = await notesCommands.rename(request.oldPath, request.newName, request.newDir);
      await refresh();
      if (open?.path === request.oldPath) await openNote(moved.path);
    });
  };

  const dropProps = (dir: string) => ({
    onDragOver: (e: React.DragEvent) => {
      if (!e.dataTransfer.types.includes("application/x-vashel-note")) return;
      e.preventDefault();
      setDropTarget(dir);
    },
    onDragLeave: () => setDropTarget((t) => (t === dir ? null : t)),
    onDrop: (e: React.DragEvent) => drop(dir, e),
  });

  const showDialog = (d: Dialog) => {
    setDialog(d);
    setDialogError(null);
    setDialogName(d.kind === "rename" ? stemOf(d.path) : "");
  };

  const submitDialog = async () => {
    if (!dialog || dialog.kind === "delete") return;
    setDialogError(null);
    try {
      if (dialog.kind === "note") {
        const note = await notesCommands.create({ name: dialogName, dir: dialog.dir || null });
        // Closed first, so the dialog hands the keyboard back before the editor takes it.
        setDialog(null);
        await refresh();
        await openNote(note.path);
      } else if (dialog.kind === "folder") {
        const path = dialog.dir ? `${dialog.dir}/${dialogName}` : dialogName;
        await notesCommands.createDir(path);
        await refresh();
      } else if (dialog.kind === "rename") {
        const wasOpen = open?.path === dialog.path;
        if (wasOpen) await saver.current?.flush();
        const renamed = await notesCommands.rename(dialog.path, dialogName);
        await refresh();
        if (wasOpen) await openNote(renamed.path);
      }
      setDialog(null);
    } catch (e) {
      setDialogError(errorText(e));
    }
  };

  const remove = (path: string) =>
    run(async () => {
      setDialog(null);
      if (open?.path === path) {
        saver.current?.dispose();
        saver.current = null;
        setOpen(null);
        setBacklinks([]);
      }
      await notesCommands.remove(path);
      await refresh();
    });

  const reindex = () =>
    run(async () => {
      setInfo(null);
      const r = await notesCommands.reindex();
      await refresh();
      if (open) loadBacklinks(open.path);
      setInfo(
        `Reindexed ${r.indexed} note${r.indexed === 1 ? "" : "s"}` +
          (r.errors.length ? `; ${r.errors.length} could not be read:\n${r.errors.join("\n")}` : "."),
      );
    });

  const toggle = (path: string) => {
    const next = new Set(closed);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    setClosed(next);
  };

  return (
    <div className="nw">
      <aside className="nw-side">
        <div className="nw-actions">
          <button onClick={() => showDialog({ kind: "note", dir: selectedDir })}>New note</button>
          <button onClick={() => showDialog({ kind: "folder", dir: selectedDir })}>New folder</button>
          <button onClick={() => void reindex()} title="Rebuild the index from the note files">
            Reindex
          </button>
        </div>
        <input className="search" placeholder="Search notes" aria-label="Search notes" value={query} onChange={(e) => setQuery(e.target.value)} />
        {tags.length > 0 && (
          <div className="nw-tags" aria-label="Tags">
            {tags.map((t) => (
              <button key={t.name} className={tag === t.name ? "nw-tag active" : "nw-tag"} onClick={() => setTag(tag === t.name ? null : t.name)}>
                #{t.name} <span className="muted">{t.count}</span>
              </button>
            ))}
          </div>
        )}
        {results !== null ? (
          <div className="nw-results">
            <ErrorLine text={searchError} />
            {results.length === 0 && !searchError && <p className="muted">No note matches.</p>}
            {results.map((r) => (
              <button key={r.path} className="nw-result" onClick={() => void openNote(r.path)}>
                <strong>{r.title}</strong>
                <span className="muted"> {r.path}</span>
                <div className="nw-excerpt">
                  {excerptParts(r.excerpt).map((p, i) => (p.marked ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
                </div>
              </button>
            ))}
          </div>
        ) : (
          <div className="nw-tree" role="tree">
            <div
              className={`nw-row nw-top${dropTarget === "" ? " drop" : ""}${selectedDir === "" ? " selected" : ""}`}
              onClick={() => setSelectedDir("")}
              {...dropProps("")}
            >
              Notes
            </div>
            {rows.map(({ node, depth, open: isOpen }) => (
              <div
                key={node.path}
                role="treeitem"
                className={[
                  "nw-row",
                  node.isDir ? "dir" : "note",
                  open?.path === node.path || (node.isDir && selectedDir === node.path) ? "selected" : "",
                  dropTarget === node.path ? "drop" : "",
                ].join(" ")}
                style={{ paddingLeft: 8 + depth * 14 }}
                draggable={!node.isDir}
                onDragStart={(e) => {
                  e.dataTransfer.setData("application/x-vashel-note", node.path);
                  e.dataTransfer.effectAllowed = "move";
                }}
                {...(node.isDir ? dropProps(node.path) : {})}
                onClick={() => {
                  if (node.isDir) {
                    setSelectedDir(node.path);
                    toggle(node.path);
                  } else {
                    void openNote(node.path);
                  }
                }}
              >
                <span className="nw-icon">{node.isDir ? (isOpen ? "▾" : "▸") : "•"}</span>
                {node.name}
                {!node.isDir && (
                  <span className="nw-row-actions">
                    <button
                      className="link"
                      aria-label={`Rename ${node.name}`}
                      onClick={(e) => {
                        e.stopPropagation();
                        showDialog({ kind: "rename", path: node.path });
                      }}
                    >
                      Rename
                    </button>
                    <button
                      className="link"
                      aria-label={`Delete ${node.name}`}
                      onClick={(e) => {
                        e.stopPropagation();
                        setDialog({ kind: "delete", path: node.path });
                      }}
                    >
                      Delete
                    </button>
                  </span>
                )}
              </div>
            ))}
            {tree.length === 0 && <p className="muted nw-hint">No notes yet: start with New note.</p>}
          </div>
        )}
      </aside>
      <section className="nw-main">
        <ErrorLine text={error} />
        {info && <pre className="nw-info">{info}</pre>}
        {open ? (
          <>
            <header className="nw-head">
              <span className="nw-path">{open.path}</span>
              <span className={`nw-save ${saveState}`} role="status" data-save-state={saveState}>
                {SAVE_LABEL[saveState]}
                {saveError ? `: ${saveError}` : ""}
              </span>
            </header>
            <div className="nw-split">
              <NoteEditor
                key={open.path}
                path={open.path}
                initial={open.initial}
                notes={notes}
                onChange={(text) => {
                  setOpen((o) => (o ? { ...o, text } : o));
                  saver.current?.change(text);
                }}
                onImage={onImage}
                bindInsert={(insert) => (insertRef.current = insert)}
              />
              <article className="nw-preview" onClick={followLink} dangerouslySetInnerHTML={{ __html: preview }} />
            </div>
          </>
        ) : (
          <div className="empty">
            <h2>Notes</h2>
            <p className="muted">Markdown notes with [[links]], #tags in the front matter and full-text search.</p>
          </div>
        )}
      </section>
      {open && (
        <aside className="nw-links" aria-label="Backlinks">
          <h3>Backlinks</h3>
          {backlinks.length === 0 && <p className="muted">No note links here.</p>}
          {backlinks.map((b) => (
            <button key={b.path} className="nw-backlink" onClick={() => void openNote(b.path)}>
              <strong>{b.title}</strong>
              <span className="muted"> {b.path}</span>
            </button>
          ))}
        </aside>
      )}
      {dialog && dialog.kind !== "delete" && (
        <FormDialog
          title={dialog.kind === "note" ? "New note" : dialog.kind === "folder" ? "New folder" : "Rename note"}
          submitLabel={dialog.kind === "rename" ? "Rename" : "Create"}
          error={dialogError}
          onSubmit={() => void submitDialog()}
          onCancel={() => setDialog(null)}
        >
          {dialog.kind !== "rename" && dialog.dir && <p className="muted">In {dialog.dir}</p>}
          <label>
            {dialog.kind === "folder" ? "Folder name" : "Note name"}
            <input autoFocus aria-label={dialog.kind === "folder" ? "Folder name" : "Note name"} value={dialogName} onChange={(e) => setDialogName(e.target.value)} />
          </label>
        </FormDialog>
      )}
      {dialog?.kind === "delete" && (
        <ConfirmDialog
          title="Delete note"
          text={`Delete "${dialog.path}"? Its file is removed; attachments stay.`}
          confirmLabel="Delete"
          onConfirm={() => remove(dialog.path)}
          onCancel={() => setDialog(null)}
        />
      )}
    </div>
  );
}
