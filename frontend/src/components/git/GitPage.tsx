// The git page: opens a working copy, shows its branch with ahead and behind, and hosts the
// changes, history and branches views. Fetch, pull and push show a busy state until git ends and
// then its result or its error text. The panel refreshes after every action, on F5 and when the
// window gets the focus back.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { gitCommands, type GitCommitResult, type GitRefLabel, type GitRemoteInfo, type GitRepoInfo, type GitStatusSnapshot } from "../../commands/git";
import { nextPage, pageArrived, pageFailed, pageRequested, startHistory, type HistoryState } from "../../git/history";
import { readRecent, withRecent, writeRecent } from "../../git/recent";
import { ErrorLine, FormDialog } from "../Modal";
import { BranchesView } from "./BranchesView";
import { ChangesView } from "./ChangesView";
import { HistoryView } from "./HistoryView";
import { RepoPicker } from "./RepoPicker";
import "./git.css";
import { usePageShown } from "../PageSlots";
import { withHome } from "../../homePath";

type View = "changes" | "history" | "branches";

// What the page keeps while another page is shown.
let kept: { root: string; message: string; view: View } | null = null;

const storage = () => (typeof window !== "undefined" ? (window.localStorage ?? null) : null);

export function GitPage() {
  const [recent, setRecent] = useState<string[]>(() => readRecent(storage()));
  const [root, setRoot] = useState<string | null>(kept?.root ?? null);
  const [opening, setOpening] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  const [repo, setRepo] = useState<GitRepoInfo | null>(null);
  const [status, setStatus] = useState<GitStatusSnapshot | null>(null);
  const [refs, setRefs] = useState<GitRefLabel[]>([]);
  const [remotes, setRemotes] = useState<GitRemoteInfo[]>([]);
  const [pageError, setPageError] = useState<string | null>(null);
  const [view, setView] = useState<View>(kept?.view ?? "changes");
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [message, setMessage] = useState(kept?.message ?? "");
  const [commitError, setCommitError] = useState<string | null>(null);
  const [commitResult, setCommitResult] = useState<GitCommitResult | null>(null);
  const [committing, setCommitting] = useState(false);
  const [publish, setPublish] = useState<{ remote: string; branch: string; error: string | null } | null>(null);
  const [history, setHistory] = useState<HistoryState>(() => startHistory("all", 0));
  const historyRef = useRef(history);
  historyRef.current = history;
  const generation = useRef(0);
  const rootRef = useRef(root);
  rootRef.current = root;

  useEffect(() => {
    kept = root ? { root, message, view } : null;
  }, [root, message, view]);

  const refresh = useCallback(async () => {
    const at = rootRef.current;
    if (!at) return;
    try {
      const [info, snapshot, refList, remoteList] = await Promise.all([
        gitCommands.resolveRepo(at),
        gitCommands.status(at),
        gitCommands.listRefs(at),
        gitCommands.listRemotes(at),
      ]);
      if (rootRef.current !== at) return;
      if (info) setRepo(info);
      setStatus(snapshot);
      setRefs(refList);
      setRemotes(remoteList);
      setPageError(null);
    } catch (e) {
      if (rootRef.current === at) setPageError(errorText(e));
    }
  }, []);

  const loadMore = useCallback((from?: HistoryState) => {
    const at = rootRef.current;
    const s = from ?? historyRef.current;
    const page = nextPage(s);
    if (!at || !page) return;
    const asked = pageRequested(s);
    historyRef.current = asked;
    setHistory(asked);
    gitCommands
      .log(at, page)
      .then((list) => setHistory((h) => pageArrived(h, s.generation, page.skip, list)))
      .catch((e) => setHistory((h) => pageFailed(h, s.generation, errorText(e))));
  }, []);

  const restartHistory = useCallback(
    (scope: string) => {
      const s = startHistory(scope, ++generation.current);
      historyRef.current = s;
      setHistory(s);
      loadMore(s);
    },
    [loadMore],
  );

  // Opening: the folder may be anywhere inside the working copy; its top level is kept.
  const open = useCallback(
    async (path: string) => {
      setOpening(true);
      setOpenError(null);
      try {
        const info = await gitCommands.resolveRepo(await withHome(path));
        if (!info) {
          setOpenError(`${path} is not inside a git working copy.`);
          return;
        }
        setRepo(info);
        setRoot(info.repoRoot);
        rootRef.current = info.repoRoot;
        setStatus(null);
        setCommitResult(null);
        setCommitError(null);
        setNote(null);
        const next = withRecent(recent, info.repoRoot);
        setRecent(next);
        writeRecent(storage(), next);
      } catch (e) {
        setOpenError(errorText(e));
      } finally {
        setOpening(false);
      }
    },
    [recent],
  );

  useEffect(() => {
    if (!root) return;
    void refresh();
    restartHistory("all");
  }, [root]);

  // Runs one change and refreshes afterwards, whatever the outcome; answers whether it worked.
  // The result line of the action before ("Pushed to origin/main.") goes with the next one.
  const act = useCallback(
    async (work: () => Promise<void>) => {
      setPageError(null);
      setNote(null);
      setCommitResult(null);
      let ok = true;
      try {
        await work();
      } catch (e) {
        ok = false;
        setPageError(errorText(e));
      }
      await refresh();
      return ok;
    },
    [refresh],
  );

  const sync = async (label: string, work: () => Promise<string>) => {
    if (busy) return;
    setBusy(label);
    setNote(null);
    setCommitResult(null);
    try {
      setNote({ ok: true, text: await work() });
    } catch (e) {
      setNote({ ok: false, text: errorText(e) });
    } finally {
      setBusy(null);
    }
    await refresh();
    restartHistory(historyRef.current.scope);
  };

  const at = root ?? "";
  const fetch = () => sync("Fetching…", async () => (await gitCommands.fetch(at), "Fetched."));
  const pull = () => sync("Pulling…", async () => (await gitCommands.pull(at), "Pulled."));
  const push = () => {
    if (!repo?.upstream && repo && !repo.isDetached) {
      setPublish({ remote: remotes[0]?.name ?? "origin", branch: repo.branch, error: null });
      return;
    }
    void sync("Pushing…", async () => {
      const r = await gitCommands.push(at);
      return `Pushed to ${r.remote ? `${r.remote}/` : ""}${r.branch ?? ""}.`;
    });
  };
  const publishNow = async () => {
    if (!publish) return;
    const { remote, branch } = publish;
    setPublish(null);
    await sync("Pushing…", async () => {
      const r = await gitCommands.pushSetUpstream(at, remote, branch);
      return `Pushed to ${r.remote}/${r.branch}; it is now the upstream of ${branch}.`;
    });
  };

  const commit = useCallback(async () => {
    const at = rootRef.current;
    if (!at || committing || !message.trim()) return;
    setCommitting(true);
    setCommitError(null);
    setCommitResult(null);
    setNote(null);
    try {
      const result = await gitCommands.commit(at, message);
      setCommitResult(result);
      setMessage("");
    } catch (e) {
      // The typed message stays for another try.
      setCommitError(errorText(e));
    } finally {
      setCommitting(false);
    }
    await refresh();
    restartHistory(historyRef.current.scope);
  }, [message, committing, refresh, restartHistory]);

  // F5 refreshes; Ctrl+Enter commits from anywhere in the changes view.
  const shown = usePageShown();
  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      if (!rootRef.current) return;
      if (e.key === "F5") {
        e.preventDefault();
        void refresh();
        restartHistory(historyRef.current.scope);
      } else if (e.key === "Enter" && e.ctrlKey && view === "changes") {
        e.preventDefault();
        void commit();
      }
    };
    const onFocus = () => void refresh();
    window.addEventListener("keydown", onKey);
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("focus", onFocus);
    };
  }, [refresh, restartHistory, commit, view, shown]);
  // Shown again after another page, the status is read afresh: the tree may have changed.
  const wasShown = useRef(shown);
  useEffect(() => {
    if (shown && !wasShown.current && rootRef.current) void refresh();
    wasShown.current = shown;
  }, [shown, refresh]);

  const tags = useMemo(() => {
    const seen = new Map<string, GitRefLabel>();
    for (const r of history.tags) seen.set(r.name, r);
    return [...seen.values()];
  }, [history.tags]);

  if (!root) {
    return (
      <div className="page git-page">
        <RepoPicker
          recent={recent}
          busy={opening}
          error={openError}
          onOpen={(p) => void open(p)}
          onForget={(p) => {
            const next = recent.filter((r) => r !== p);
            setRecent(next);
            writeRecent(storage(), next);
          }}
        />
      </div>
    );
  }

  const branch = status?.branch ?? repo?.branch ?? "";
  const upstream = repo?.upstream ?? null;
  const name = root.split("/").filter(Boolean).pop() ?? root;

  return (
    <div className="page git-page">
      <div className="git-head">
        <h1 title={root}>{name}</h1>
        <span className="mono git-branch">{status?.isDetached ? "detached HEAD" : branch}</span>
        {status?.upstream ? (
          <span className="muted" title={upstream ? `upstream ${upstream}` : `compared with ${status.upstream}`}>
            ↑{status.ahead} ↓{status.behind} {status.upstream}
          </span>
        ) : (
          <span className="muted">no upstream</span>
        )}
        <span className="git-head-actions">
          {busy && (
            <span className="git-busy" role="status">
              <span className="spinner" /> {busy}
            </span>
          )}
          <button className="git-fixed" disabled={busy !== null} onClick={() => void fetch()}>
            Fetch
          </button>
          <button className="git-fixed" disabled={busy !== null} onClick={() => void pull()}>
            Pull
          </button>
          <button className="git-fixed" disabled={busy !== null} onClick={push} title={upstream ? `Push to ${upstream}` : "Push and set the upstream"}>
            {upstream || repo?.isDetached ? "Push" : "Publish…"}
          </button>
          <button className="git-fixed" title="Refresh (F5)" onClick={() => (void refresh(), restartHistory(history.scope))}>
            Refresh
          </button>
          <button className="git-fixed" title="Open another repository" onClick={() => setRoot(null)}>
            Close
          </button>
        </span>
      </div>
      <nav className="git-views">
        {(["changes", "history", "branches"] as View[]).map((v) => (
          <button key={v} className={v === view ? "git-fixed active" : "git-fixed"} onClick={() => setView(v)}>
            {v === "changes" ? `Changes${status ? ` (${status.changedFiles.length})` : ""}` : v === "history" ? "History" : "Branches"}
          </button>
        ))}
      </nav>
      {note && (
        <div className={note.ok ? "ok git-note" : "error git-note"} role={note.ok ? "status" : "alert"}>
          {note.text}
        </div>
      )}
      <ErrorLine text={pageError} />
      {view === "changes" && (
        <ChangesView
          repoRoot={root}
          status={status}
          busy={busy !== null}
          act={act}
          commitBox={{ message, setMessage, error: commitError, result: commitResult, busy: committing, commit: () => void commit() }}
        />
      )}
      {view === "history" && <HistoryView repoRoot={root} history={history} refs={refs} onScope={restartHistory} onMore={() => loadMore()} />}
      {view === "branches" && (
        <BranchesView
          refs={refs}
          remotes={remotes}
          tags={tags}
          currentBranch={repo?.branch ?? ""}
          onHistory={(scope) => {
            restartHistory(scope);
            setView("history");
          }}
        />
      )}
      {publish && (
        <FormDialog
          title="Publish branch"
          submitLabel="Push"
          error={publish.error}
          onSubmit={() => void publishNow()}
          onCancel={() => setPublish(null)}
        >
          <p className="muted">The branch has no upstream yet: push it and make the remote branch its upstream.</p>
          <label>
            Remote
            {remotes.length > 0 ? (
              <select value={publish.remote} onChange={(e) => setPublish({ ...publish, remote: e.target.value })}>
                {[...new Set(remotes.map((r) => r.name))].map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
            ) : (
              <input value={publish.remote} onChange={(e) => setPublish({ ...publish, remote: e.target.value })} />
            )}
          </label>
          <label>
            Branch
            <input autoFocus value={publish.branch} onChange={(e) => setPublish({ ...publish, branch: e.target.value })} />
          </label>
        </FormDialog>
      )}
    </div>
  );
}
