// The working copy's changes in groups, the selected file's diff, and the commit box.
// Keys in the list: Up and Down select, Space stages or unstages, Delete discards (asks first).

import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { gitCommands, type GitCommitResult, type GitDiffContentResult, type GitStatusSnapshot } from "../../commands/git";
import {
  conflictDiff,
  discardEntries,
  flatItems,
  groupChanges,
  keepSelection,
  stagePaths,
  stepSelection,
  summaryHint,
  unstagePaths,
  type ChangeItem,
} from "../../git/status";
import { ConfirmDialog, ErrorLine } from "../Modal";
import type { DiffLayout } from "./DiffView";

const DiffView = lazy(() => import("./DiffView"));

function sameContent(a: GitDiffContentResult, b: GitDiffContentResult): boolean {
  return (
    a.originalContent === b.originalContent &&
    a.modifiedContent === b.modifiedContent &&
    a.isBinary === b.isBinary &&
    a.fallbackPatch === b.fallbackPatch &&
    a.truncated === b.truncated
  );
}

export interface CommitBox {
  message: string;
  setMessage(text: string): void;
  error: string | null;
  result: GitCommitResult | null;
  busy: boolean;
  commit(): void;
}

export function ChangesView(props: {
  repoRoot: string;
  status: GitStatusSnapshot | null;
  busy: boolean;
  act: (work: () => Promise<void>) => Promise<boolean>;
  commitBox: CommitBox;
}) {
  const groups = useMemo(() => groupChanges(props.status?.changedFiles ?? []), [props.status]);
  const items = useMemo(() => flatItems(groups), [groups]);
  const [selected, setSelected] = useState<string | null>(null);
  const previous = useRef<ChangeItem[]>([]);
  const [diff, setDiff] = useState<{ key: string; content: GitDiffContentResult } | null>(null);
  const [diffError, setDiffError] = useState<string | null>(null);
  const [layout, setLayout] = useState<DiffLayout>("split");
  const [confirm, setConfirm] = useState<ChangeItem[] | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const asked = useRef(0);

  // The keyboard starts in the list: Space stages the selected file at once.
  useEffect(() => list.current?.focus(), []);

  // The selection follows its file across refreshes; the first file is selected at the start.
  useEffect(() => {
    setSelected((sel) => (sel === null ? (items[0]?.key ?? null) : keepSelection(previous.current, sel, items)));
    previous.current = items;
  }, [items]);

  const current = items.find((i) => i.key === selected) ?? null;

  useEffect(() => {
    if (!current) {
      setDiff(null);
      return;
    }
    const n = ++asked.current;
    setDiffError(null);
    // A conflicted file: its working-tree text with the conflict markers against HEAD's text,
    // which the staged side names (the index holds the merge's stages, not one text).
    const load =
      current.group === "conflicted"
        ? Promise.all([gitCommands.diffContent(props.repoRoot, current.file.path, false), gitCommands.diffContent(props.repoRoot, current.file.path, true)]).then(
            ([tree, head]) => conflictDiff(tree, head),
          )
        : gitCommands.diffContent(props.repoRoot, current.file.path, current.staged);
    load
      .then((content) => {
        if (n !== asked.current) return;
        // A refresh that finds the same texts keeps the view as it is (no redraw, same scroll).
        setDiff((prev) => (prev && prev.key === current.key && sameContent(prev.content, content) ? prev : { key: current.key, content }));
      })
      .catch((e) => n === asked.current && (setDiff(null), setDiffError(errorText(e))));
  }, [current?.key, props.status]);

  const stage = (these: ChangeItem[]) => props.act(() => gitCommands.stage(props.repoRoot, stagePaths(these)));
  const unstage = (these: ChangeItem[]) => props.act(() => gitCommands.unstage(props.repoRoot, unstagePaths(these)));
  const toggle = (i: ChangeItem) => void (i.group === "staged" ? unstage([i]) : stage([i]));
  const discard = (these: ChangeItem[]) => {
    if (discardEntries(these).length > 0) setConfirm(these);
  };

  const onListKey = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setSelected(stepSelection(items, selected, e.key === "ArrowDown" ? 1 : -1));
    } else if (e.key === " " && current && !props.busy) {
      e.preventDefault();
      toggle(current);
    } else if (e.key === "Delete" && current) {
      e.preventDefault();
      discard([current]);
    }
  };

  const hint = summaryHint(props.commitBox.message);
  const box = props.commitBox;
  const stagedCount = groups.find((g) => g.id === "staged")?.items.length ?? 0;

  return (
    <div className="git-changes">
      <div className="git-side">
        <div className="git-files" ref={list} tabIndex={0} role="listbox" aria-label="Changed files" onKeyDown={onListKey}>
          {props.status?.truncated && <p className="warn">The status was cut at 2 MiB: not every file is listed.</p>}
          {groups.some((g) => g.id === "conflicted") && (
            <p className="warn">The working copy has unresolved conflicts: edit the files under Conflicted, then stage them.</p>
          )}
          {items.length === 0 && <p className="muted">No changes.</p>}
          {groups.map((g) => (
            <div key={g.id} className="git-group">
              <div className="git-group-head">
                <span>
                  {g.title} ({g.items.length})
                </span>
                <span className="git-row-actions">
                  {g.id === "staged" ? (
                    <button tabIndex={-1} disabled={props.busy} onClick={() => void unstage(g.items)}>
                      Unstage all
                    </button>
                  ) : (
                    <button tabIndex={-1} disabled={props.busy} onClick={() => void stage(g.items)}>
                      Stage all
                    </button>
                  )}
                  {(g.id === "unstaged" || g.id === "untracked") && (
                    <button tabIndex={-1} disabled={props.busy} onClick={() => discard(g.items)}>
                      Discard all
                    </button>
                  )}
                </span>
              </div>
              {g.items.map((i) => (
                <div
                  key={i.key}
                  role="option"
                  aria-selected={i.key === selected}
                  className={i.key === selected ? "git-file selected" : "git-file"}
                  onClick={() => {
                    setSelected(i.key);
                    list.current?.focus();
                  }}
                  title={i.file.statusLabel}
                >
                  <span className={`git-letter l-${i.letter === "?" ? "q" : i.letter}`}>{i.letter}</span>
                  <span className="git-path mono">
                    {i.file.originalPath ? `${i.file.originalPath} → ${i.file.path}` : i.file.path}
                  </span>
                  <span className="git-row-actions">
                    <button tabIndex={-1} disabled={props.busy} onClick={(e) => (e.stopPropagation(), toggle(i))}>
                      {i.group === "staged" ? "Unstage" : "Stage"}
                    </button>
                    {(i.group === "unstaged" || i.group === "untracked") && (
                      <button tabIndex={-1} disabled={props.busy} onClick={(e) => (e.stopPropagation(), discard([i]))}>
                        Discard
                      </button>
                    )}
                  </span>
                </div>
              ))}
            </div>
          ))}
        </div>
        <div className="git-commit">
          <textarea
            aria-label="Commit message"
            placeholder="Commit message (Ctrl+Enter commits)"
            rows={4}
            value={box.message}
            onChange={(e) => box.setMessage(e.target.value)}
          />
          <div className="git-commit-bar">
            <span className={hint.level === "ok" ? "muted" : hint.level === "long" ? "warn" : "error-text"}>
              Summary {hint.length}/72{hint.level === "too-long" ? ": longer than a summary line should be" : ""}
            </span>
            <button className="primary" disabled={box.busy || props.busy || !box.message.trim()} onClick={box.commit}>
              {box.busy ? "Committing…" : `Commit${stagedCount > 0 ? ` ${stagedCount} file${stagedCount === 1 ? "" : "s"}` : ""}`}
            </button>
          </div>
          <ErrorLine text={box.error} />
          {box.result && (
            <div className="ok" role="status">
              Committed <span className="mono">{box.result.commitSha.slice(0, 7)}</span> {box.result.summary}
            </div>
          )}
        </div>
      </div>
      <div className="git-diff">
        {current && (
          <div className="git-diff-head">
            <span className="mono">
              {current.file.path}
              {current.file.originalPath && <span className="muted"> (renamed from {current.file.originalPath})</span>}
            </span>
            <span className="muted">{current.staged ? "staged" : current.group === "untracked" ? "untracked" : "working tree"}</span>
            <span className="git-row-actions">
              <button className={layout === "split" ? "active" : ""} onClick={() => setLayout("split")}>
                Side by side
              </button>
              <button className={layout === "inline" ? "active" : ""} onClick={() => setLayout("inline")}>
                Inline
              </button>
            </span>
          </div>
        )}
        <ErrorLine text={diffError} />
        {current && diff?.key === current.key && (
          <Suspense fallback={<p className="muted">Loading…</p>}>
            <DiffView content={diff.content} path={current.file.path} layout={layout} />
          </Suspense>
        )}
      </div>
      {confirm && (
        <ConfirmDialog
          title="Discard changes"
          text={
            confirm.length === 1
              ? `Discard the changes to ${confirm[0].file.path}? ${confirm[0].group === "untracked" ? "The file is deleted." : "The working-tree changes are lost."}`
              : `Discard the changes to ${discardEntries(confirm).length} files? Untracked files are deleted; working-tree changes are lost.`
          }
          confirmLabel="Discard"
          onConfirm={() => {
            const these = confirm;
            setConfirm(null);
            void props.act(() => gitCommands.discard(props.repoRoot, discardEntries(these)));
          }}
          onCancel={() => setConfirm(null)}
        />
      )}
    </div>
  );
}
