// The commit list with its lane graph, rendered only around the viewport and fetched page by
// page while scrolling; the selected commit's changed files with their line counts.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { gitCommands, type GitCommitStat, type GitLogEntry, type GitRefLabel } from "../../commands/git";
import type { GraphRow } from "../../git/graph";
import { branchScope, commitAt, visibleRange, wantsMore, type HistoryState } from "../../git/history";
import { ErrorLine } from "../Modal";

const ROW = 26;
const LANE = 14;
const MAX_LANES = 24;
const COLORS = ["#61afef", "#98c379", "#e5c07b", "#c678dd", "#e06c75", "#56b6c2", "#d19a66", "#abb2bf"];
const colorOf = (n: number) => COLORS[n % COLORS.length];
const x = (lane: number) => lane * LANE + LANE / 2;

function curve(from: number, to: number, y1: number, y2: number): string {
  if (from === to) return `M${x(from)} ${y1}L${x(to)} ${y2}`;
  const mid = (y1 + y2) / 2;
  return `M${x(from)} ${y1}C${x(from)} ${mid} ${x(to)} ${mid} ${x(to)} ${y2}`;
}

function GraphCell(props: { row: GraphRow; lanes: number }) {
  const { row } = props;
  const mid = ROW / 2;
  const shown = (l: { from: number; to: number }) => l.from < MAX_LANES && l.to < MAX_LANES;
  return (
    <svg className="git-graph" width={props.lanes * LANE} height={ROW} aria-hidden="true">
      {row.up.filter(shown).map((l, i) => (
        <path key={`u${i}`} d={curve(l.from, l.to, 0, mid)} stroke={colorOf(l.color)} />
      ))}
      {row.down.filter(shown).map((l, i) => (
        <path key={`d${i}`} d={curve(l.from, l.to, mid, ROW)} stroke={colorOf(l.color)} />
      ))}
      {row.lane < MAX_LANES && <circle cx={x(row.lane)} cy={mid} r={4} fill={colorOf(row.color)} />}
    </svg>
  );
}

function RefBadges(props: { refs: GitRefLabel[] }) {
  return (
    <>
      {props.refs.map((r) => (
        <span key={`${r.kind}:${r.name}`} className={`git-ref ${r.kind}`}>
          {r.name}
        </span>
      ))}
    </>
  );
}

const when = (secs: number) => (secs > 0 ? new Date(secs * 1000).toLocaleString() : "");

function CommitDetail(props: { repoRoot: string; entry: GitLogEntry }) {
  const [stat, setStat] = useState<GitCommitStat | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    setStat(null);
    setError(null);
    gitCommands
      .commitStat(props.repoRoot, props.entry.sha)
      .then((s) => !gone && setStat(s))
      .catch((e) => !gone && setError(errorText(e)));
    return () => {
      gone = true;
    };
  }, [props.repoRoot, props.entry.sha]);
  const e = props.entry;
  return (
    <div className="git-detail">
      <h2>{e.subject}</h2>
      <div className="mono muted">{e.sha}</div>
      <div>
        {e.author} &lt;{e.authorEmail}&gt; · {when(e.timestampSecs)}
      </div>
      {e.parents.length > 1 && <div className="muted">Merge of {e.parents.map((p) => p.slice(0, 7)).join(", ")}</div>}
      <div>
        <RefBadges refs={e.refs} />
      </div>
      <ErrorLine text={error} />
      {stat && (
        <>
          <h3>
            {stat.filesChanged} file{stat.filesChanged === 1 ? "" : "s"} changed, <span className="ok">+{stat.insertions}</span>{" "}
            <span className="error-text">−{stat.deletions}</span>
          </h3>
          <table className="git-stat">
            <tbody>
              {stat.fileChanges.map((f) => (
                <tr key={f.path}>
                  <td className="mono">{f.path}</td>
                  <td className="muted">{f.statusLabel}</td>
                  {f.isBinary ? (
                    <td colSpan={2} className="muted">
                      binary
                    </td>
                  ) : (
                    <>
                      <td className="ok">+{f.added}</td>
                      <td className="error-text">−{f.removed}</td>
                    </>
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </div>
  );
}

export function HistoryView(props: {
  repoRoot: string;
  history: HistoryState;
  refs: GitRefLabel[];
  onScope: (scope: string) => void;
  onMore: () => void;
}) {
  const { history } = props;
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const [selected, setSelected] = useState<GitLogEntry | null>(null);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setHeight(el.clientHeight));
    observer.observe(el);
    setHeight(el.clientHeight);
    return () => observer.disconnect();
  }, []);

  // A new scope starts at the top again.
  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setScrollTop(0);
  }, [history.generation]);

  const count = history.count;
  const { first, last } = visibleRange(scrollTop, height, ROW, count);
  useEffect(() => {
    if (wantsMore(history, last)) props.onMore();
  }, [last, history]);

  let lanes = 1;
  const shown = [];
  for (let i = first; i <= last; i++) {
    const at = commitAt(history, i);
    if (at) shown.push({ i, ...at });
  }
  for (const { row } of shown) lanes = Math.max(lanes, row.width);
  lanes = Math.min(lanes, MAX_LANES);

  const rows = [];
  for (const { i, entry: e, row } of shown) {
    rows.push(
      <div
        key={e.sha}
        className={e.sha === selected?.sha ? "git-commit-row selected" : "git-commit-row"}
        style={{ transform: `translateY(${i * ROW}px)` }}
        onClick={() => setSelected(e)}
      >
        <GraphCell row={row} lanes={lanes} />
        <span className="git-subject">
          <RefBadges refs={e.refs} />
          {e.subject}
        </span>
        <span className="git-author">{e.author}</span>
        <span className="git-date">{when(e.timestampSecs)}</span>
        <span className="mono muted">{e.shortSha}</span>
      </div>,
    );
  }

  const chosen = selected;
  const scopeValue = history.scope;
  const branches = props.refs.filter((r) => r.kind === "branch" || r.kind === "remote");

  return (
    <div className="git-history">
      <div className="git-history-main">
        <div className="git-toolbar">
          <label className="check">
            Show
            <select aria-label="History scope" value={scopeValue} onChange={(e) => props.onScope(e.target.value)}>
              <option value="all">All branches</option>
              <option value="current">Current branch</option>
              {scopeValue.startsWith("branches:") && <option value={scopeValue}>The checked branches</option>}
              {branches.map((r) => (
                <option key={`${r.kind}:${r.name}`} value={branchScope(r.kind as "branch" | "remote", r.name)}>
                  {r.kind === "remote" ? `Remote ${r.name}` : r.name}
                </option>
              ))}
            </select>
          </label>
          <span className="muted">
            {count} commit{count === 1 ? "" : "s"}
            {history.done ? "" : history.loading ? ", loading…" : ", more below"}
          </span>
        </div>
        <ErrorLine text={history.error} />
        <div className="git-commits" ref={box} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
          <div style={{ height: count * ROW }} className="git-commits-space">
            {rows}
          </div>
          {count === 0 && history.done && <p className="muted">No commits yet.</p>}
        </div>
      </div>
      {chosen && <CommitDetail repoRoot={props.repoRoot} entry={chosen} />}
    </div>
  );
}
