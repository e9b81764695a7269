import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { localFileCommands } from "../../commands/localFiles";
import { watchCommands } from "../../commands/watch";
import { localBackend, type PaneBackend } from "../../files/backends";
import { planTransfer, type ConflictChoice } from "../../files/conflicts";
import { isImagePath, localSave, openLocal, openRemote, type EditorDoc } from "../../files/editorModel";
import { onPaneRequest, takePaneRequest } from "../../files/paneRequests";
import { transferQueue } from "../../files/queueStore";
import { planJob, transferProblem } from "../../files/transfers";
import type { DirEntry } from "../../files/types";
import { ConnectDialog, type ConnectContext } from "./ConnectDialog";
import { Editor, ImagePreview } from "./Editor";
import { FilePane, type PaneApi } from "./FilePane";
import { ConflictDialog, type ConflictAnswer, type ConflictSides } from "./Prompts";
import { QueuePanel } from "./QueuePanel";
import { SearchPanel } from "./SearchPanel";
import "./files.css";

type Side = "left" | "right";
const other = (s: Side): Side => (s === "left" ? "right" : "left");

// What the page keeps while another page is shown: the right pane's connection.
const kept: { right: PaneBackend | null } = { right: null };
const LOCAL = localBackend();

interface Editing {
  backend: PaneBackend;
  doc: EditorDoc;
  line?: number;
}

function paneAt(x: number, y: number): Side | null {
  const el = document.elementFromPoint(x, y);
  const side = el instanceof Element ? el.closest("[data-pane]")?.getAttribute("data-pane") : null;
  return side === "left" || side === "right" ? side : null;
}

// Remote images are copied into a private preview folder of the cache, read as a data URL and
// removed again.
const PREVIEW_PARENT = "~/.cache/vashel";
const PREVIEW_DIR = "~/.cache/vashel/file-preview";

async function imageSource(backend: PaneBackend, path: string): Promise<string> {
  if (!backend.fetchCopy) return localFileCommands.readFileBase64(path);
  // Each step fails harmlessly when the folder is already there.
  await localFileCommands.createDir("~", ".cache").catch(() => undefined);
  await localFileCommands.createDir("~/.cache", "vashel").catch(() => undefined);
  await localFileCommands.createDir(PREVIEW_PARENT, "file-preview").catch(() => undefined);
  const local = await backend.fetchCopy(path, PREVIEW_DIR);
  try {
    return await localFileCommands.readFileBase64(local);
  } finally {
    await localFileCommands.deleteItem(local).catch(() => undefined);
  }
}

export function FilesPage(props: { ctx: ConnectContext }) {
  const [right, setRight] = useState<PaneBackend>(kept.right ?? LOCAL);
  // A pane asked for from a terminal tab or a connection card connects that connection.
  const [connecting, setConnecting] = useState<{ connectionId: string | null; auto: boolean; seq: number } | null>(null);
  useEffect(() => {
    const take = () => {
      const id = takePaneRequest();
      if (id) setConnecting((c) => ({ connectionId: id, auto: true, seq: (c?.seq ?? 0) + 1 }));
    };
    take();
    return onPaneRequest(take);
  }, []);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [preview, setPreview] = useState<{ title: string; src: string } | null>(null);
  const [searchFolder, setSearchFolder] = useState<string | null>(null);
  const [conflict, setConflict] = useState<{ name: string; more: boolean; sides: ConflictSides; answer: (a: ConflictAnswer) => void } | null>(null);
  const [highlight, setHighlight] = useState<Side | null>(null);
  const [drag, setDrag] = useState<{ from: Side; entries: DirEntry[]; x: number; y: number } | null>(null);
  const panes = useRef<Partial<Record<Side, PaneApi>>>({});

  useEffect(() => {
    kept.right = right === LOCAL ? null : right;
  }, [right]);

  const onReady = useCallback((api: PaneApi) => {
    panes.current[api.side] = api;
  }, []);

  // The panes read their folders again once a batch of transfers is through, not per file.
  useEffect(
    () =>
      transferQueue.onBatchDone(() => {
        panes.current.left?.refresh();
        panes.current.right?.refresh();
      }),
    [],
  );

  const askConflict = (name: string, more: boolean, sides: ConflictSides) =>
    new Promise<ConflictChoice | null>((resolve) =>
      setConflict({
        name,
        more,
        sides,
        answer: (a) => {
          setConflict(null);
          resolve(a);
        },
      }),
    );

  // Sends entries of one pane (or of the desktop, as local entries) into the folder shown by
  // the other.
  const transfer = async (from: PaneBackend, to: Side, entries: DirEntry[]) => {
    const target = panes.current[to];
    if (!target?.listing) return;
    const problems = entries.map((e) => transferProblem(from, target.backend, e)).filter((p): p is string => p !== null);
    if (problems.length) {
      setError(problems[0]);
      return;
    }
    setError(null);
    const there = target.listing.entries;
    const plan = await planTransfer(entries, (e) => e.name, there.map((e) => e.name), (name, incoming) =>
      askConflict(name, entries.length > 1, { incoming, existing: there.find((e) => e.name === name) ?? null }),
    );
    if (!plan) return;
    const destDir = target.listing.path;
    for (const p of plan) void transferQueue.start(planJob(from, target.backend, { entry: p.item, destName: p.destName }, destDir));
  };

  const send = (side: Side, entries: DirEntry[]) => {
    const from = panes.current[side];
    if (from) void transfer(from.backend, other(side), entries);
  };

  // Files dragged from the desktop: the pane under the pointer lights up and takes them.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    watchCommands
      .listenDrops({
        enter: (_paths, p) => setHighlight(paneAt(p.x, p.y)),
        over: (p) => setHighlight(paneAt(p.x, p.y)),
        leave: () => setHighlight(null),
        drop: (paths, p) => {
          setHighlight(null);
          const side = paneAt(p.x, p.y);
          if (!side) return;
          localFileCommands
            .statItems(paths)
            .then((entries) => transfer(LOCAL, side, entries))
            .catch((e) => setError(errorText(e)));
        },
      })
      .then((s) => (live ? (stop = s) : s()))
      .catch(() => undefined);
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  // A drag of rows between the panes follows the pointer until the button is let go.
  useEffect(() => {
    if (!drag) return;
    const move = (e: MouseEvent) => {
      setDrag((d) => (d ? { ...d, x: e.clientX, y: e.clientY } : d));
      const side = paneAt(e.clientX, e.clientY);
      setHighlight(side && side !== drag.from ? side : null);
    };
    const up = (e: MouseEvent) => {
      const side = paneAt(e.clientX, e.clientY);
      setDrag(null);
      setHighlight(null);
      const from = panes.current[drag.from];
      if (side && side !== drag.from && from) void transfer(from.backend, side, drag.entries);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
  }, [drag?.from, drag?.entries]);

  const openFile = async (backend: PaneBackend, path: string, line?: number) => {
    setError(null);
    try {
      if (isImagePath(path)) {
        setPreview({ title: path, src: await imageSource(backend, path) });
        return;
      }
      const file = await backend.readText(path);
      const opened = file.data ? openLocal(path, file.data) : openRemote(path, file.content);
      if (opened.kind === "text") setEditing({ backend, doc: opened.doc, line });
      else if (opened.kind === "image") setPreview({ title: path, src: await localFileCommands.readFileBase64(opened.path) });
      else setError(opened.message);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const save = async (e: Editing, text: string, encoding: string) => {
    if (e.backend.kind === "local") {
      const sent = localSave({ ...e.doc, encoding }, text);
      await e.backend.writeText(e.doc.path, sent.content, sent.encoding);
    } else {
      await e.backend.writeText(e.doc.path, text, null);
    }
    // The saved file's size and time show at once in the panes on its store.
    for (const p of [panes.current.left, panes.current.right]) if (p?.backend === e.backend) p.refresh();
  };

  const closeRight = async () => {
    const b = right;
    setRight(LOCAL);
    await b.close().catch(() => undefined);
  };

  const pane = (side: Side, backend: PaneBackend) => {
    const otherBackend = side === "left" ? right : LOCAL;
    return (
      <FilePane
        key={`${side}-${backend.sessionId ?? backend.s3?.bucket ?? backend.kind}`}
        side={side}
        backend={backend}
        initialPath={null}
        otherLabel={backend.kind === "local" && otherBackend.kind === "local" ? null : otherBackend.label}
        highlighted={highlight === side}
        onReady={onReady}
        onOpenFile={(entry) => void openFile(backend, entry.path)}
        onSend={(entries) => send(side, entries)}
        onDragStart={(entries, x, y) => setDrag({ from: side, entries, x, y })}
        onClose={side === "right" && backend !== LOCAL ? () => void closeRight() : null}
        onSearch={backend.kind === "local" ? (folder) => setSearchFolder(folder) : null}
      />
    );
  };

  return (
    <div className="files-page">
      <div className="files-bar">
        <button
          className="primary"
          onClick={() => {
            setError(null);
            setConnecting((c) => ({ connectionId: null, auto: false, seq: (c?.seq ?? 0) + 1 }));
          }}
        >
          Open connection…
        </button>
        <button
          onClick={() => {
            setError(null);
            setSearchFolder(panes.current.left?.listing?.path ?? "~");
          }}
        >
          Search…
        </button>
        {/* A failure stands in the bar, in place of the hint, so the panes never move. */}
        {error ? (
          <span className="error files-bar-error" role="alert" title={error}>
            {error}
          </span>
        ) : (
          <span className="muted">Drag files between the panes, or from the desktop onto a pane.</span>
        )}
        {error && (
          <button className="icon" aria-label="Dismiss the message" onClick={() => setError(null)}>
            ×
          </button>
        )}
      </div>
      <div className="files-main">
        <div className="files-panes">
          {pane("left", LOCAL)}
          {pane("right", right)}
        </div>
        {searchFolder !== null && (
          <SearchPanel folder={searchFolder} onClose={() => setSearchFolder(null)} onOpen={(path, line) => void openFile(LOCAL, path, line)} />
        )}
      </div>
      <QueuePanel onError={setError} />
      {drag && (
        <div className="drag-ghost" style={{ left: drag.x + 12, top: drag.y + 8 }}>
          {drag.entries.length === 1 ? drag.entries[0].name : `${drag.entries.length} items`}
        </div>
      )}
      {editing && <Editor title={editing.doc.path} doc={editing.doc} line={editing.line} onSave={(text, encoding) => save(editing, text, encoding)} onClose={() => setEditing(null)} />}
      {preview && <ImagePreview title={preview.title} src={preview.src} onClose={() => setPreview(null)} />}
      {conflict && <ConflictDialog name={conflict.name} more={conflict.more} sides={conflict.sides} onAnswer={conflict.answer} />}
      {connecting && (
        <ConnectDialog
          key={connecting.seq}
          ctx={props.ctx}
          initialConnectionId={connecting.connectionId}
          autoConnect={connecting.auto}
          replacing={right === LOCAL ? null : right.label}
          onCancel={() => setConnecting(null)}
          onConnected={(b) => {
            setConnecting(null);
            void right.close().catch(() => undefined);
            setRight(b);
            console.info(`[files] right pane: ${b.label}`);
          }}
        />
      )}
    </div>
  );
}
