// Branches, remote branches and remotes of the working copy (read only), and the tags met in
// the loaded history. A branch opens its history.

import { useState } from "react";
import type { GitRefLabel, GitRemoteInfo } from "../../commands/git";
import { branchScope, branchesScope } from "../../git/history";

const refKey = (r: GitRefLabel) => `${r.kind}:${r.name}`;

function RefList(props: {
  title: string;
  refs: GitRefLabel[];
  current?: string;
  onPick?: (r: GitRefLabel) => void;
  checked?: Set<string>;
  onCheck?: (r: GitRefLabel, on: boolean) => void;
  empty: string;
}) {
  return (
    <section className="git-refs">
      <h3>
        {props.title} ({props.refs.length})
      </h3>
      {props.refs.length === 0 && <p className="muted">{props.empty}</p>}
      <ul>
        {props.refs.map((r) => (
          <li key={refKey(r)}>
            {props.onCheck && (
              <input
                type="checkbox"
                aria-label={`Include ${r.name} in the history`}
                checked={props.checked?.has(refKey(r)) ?? false}
                onChange={(e) => props.onCheck?.(r, e.target.checked)}
              />
            )}{" "}
            {props.onPick ? (
              <button className="link mono" title="Show its history" onClick={() => props.onPick?.(r)}>
                {r.name}
              </button>
            ) : (
              <span className="mono">{r.name}</span>
            )}
            {r.name === props.current && <span className="badge">current</span>}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function BranchesView(props: {
  refs: GitRefLabel[];
  remotes: GitRemoteInfo[];
  tags: GitRefLabel[];
  currentBranch: string;
  onHistory: (scope: string) => void;
}) {
  const pick = (r: GitRefLabel) => props.onHistory(branchScope(r.kind === "remote" ? "remote" : "branch", r.name));
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const check = (r: GitRefLabel, on: boolean) => {
    const next = new Set(checked);
    if (on) next.add(refKey(r));
    else next.delete(refKey(r));
    setChecked(next);
  };
  // The checked branches in the order they are listed.
  const chosen = props.refs
    .filter((r) => checked.has(refKey(r)) && (r.kind === "branch" || r.kind === "remote"))
    .map((r) => ({ kind: r.kind as "branch" | "remote", name: r.name }));
  const lists = { checked, onCheck: check, onPick: pick };
  return (
    <div className="git-branches">
      <div className="git-branches-bar">
        <button disabled={chosen.length === 0} onClick={() => props.onHistory(branchesScope(chosen))}>
          History of the checked branches
        </button>
      </div>
      <RefList title="Branches" refs={props.refs.filter((r) => r.kind === "branch")} current={props.currentBranch} {...lists} empty="No branches yet." />
      <RefList title="Remote branches" refs={props.refs.filter((r) => r.kind === "remote")} {...lists} empty="No remote branches." />
      <RefList title="Tags in the loaded history" refs={props.tags} empty="No tags among the loaded commits." />
      <section className="git-refs">
        <h3>Remotes ({props.remotes.length})</h3>
        {props.remotes.length === 0 && <p className="muted">No remotes configured.</p>}
        <ul>
          {props.remotes.map((r, i) => (
            <li key={`${r.name} ${i}`}>
              <span className="mono">{r.name}</span> <span className="mono muted">{r.url}</span>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
