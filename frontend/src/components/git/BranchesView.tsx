// Branches, remote branches and remotes of the working copy (read only), and the tags met in
// the loaded history. A branch opens its history.

import type { GitRefLabel, GitRemoteInfo } from "../../commands/git";
import { branchScope } from "../../git/history";

function RefList(props: { title: string; refs: GitRefLabel[]; current?: string; onPick?: (r: GitRefLabel) => void; empty: string }) {
  return (
    <section className="git-refs">
      <h3>
        {props.title} ({props.refs.length})
      </h3>
      {props.refs.length === 0 && <p className="muted">{props.empty}</p>}
      <ul>
        {props.refs.map((r) => (
          <li key={`${r.kind}:${r.name}`}>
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
  return (
    <div className="git-branches">
      <RefList title="Branches" refs={props.refs.filter((r) => r.kind === "branch")} current={props.currentBranch} onPick={pick} empty="No branches yet." />
      <RefList title="Remote branches" refs={props.refs.filter((r) => r.kind === "remote")} onPick={pick} empty="No remote branches." />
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
