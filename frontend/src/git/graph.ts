// Lane layout of the history graph, one row per commit in the order git lists them (children
// before parents). The state carries the open lanes from one page to the next, so laying out
// page after page gives the same rows as laying out the whole list at once.

export interface GraphLine {
  from: number;
  to: number;
  color: number;
}

export interface GraphRow {
  // Column of the commit's dot and the colour of its lane.
  lane: number;
  color: number;
  // Upper half: from the row's top edge (column `from`) to the dot, or straight through.
  up: GraphLine[];
  // Lower half: from the dot, or straight through, to the row's bottom edge (column `to`).
  down: GraphLine[];
  width: number;
}

interface Lane {
  // The commit this lane runs down to.
  sha: string;
  color: number;
}

export interface GraphState {
  lanes: Array<Lane | null>;
  nextColor: number;
}

export interface GraphCommit {
  sha: string;
  parents: string[];
}

export function emptyGraph(): GraphState {
  return { lanes: [], nextColor: 0 };
}

function freeLane(lanes: Array<Lane | null>): number {
  const at = lanes.indexOf(null);
  return at < 0 ? lanes.length : at;
}

function waitingFor(lanes: Array<Lane | null>, sha: string): number {
  return lanes.findIndex((l) => l !== null && l.sha === sha);
}

export function layoutRow(state: GraphState, commit: GraphCommit): { row: GraphRow; state: GraphState } {
  const top = state.lanes;
  let nextColor = state.nextColor;
  const hits = top.flatMap((l, j) => (l !== null && l.sha === commit.sha ? [j] : []));
  const lane = hits.length > 0 ? hits[0] : freeLane(top);
  const color = hits.length > 0 ? top[lane]!.color : nextColor++;

  const up: GraphLine[] = [];
  top.forEach((l, j) => {
    if (l === null) return;
    up.push(l.sha === commit.sha ? { from: j, to: lane, color: l.color } : { from: j, to: j, color: l.color });
  });

  const next = top.slice();
  for (const j of hits) next[j] = null;
  const down: GraphLine[] = [];
  next.forEach((l, j) => {
    if (l !== null) down.push({ from: j, to: j, color: l.color });
  });

  commit.parents.forEach((parent, n) => {
    const k = waitingFor(next, parent);
    if (k >= 0) {
      down.push({ from: lane, to: k, color: n === 0 ? color : next[k]!.color });
      return;
    }
    // The first parent carries on the commit's own lane; others open lanes of their own.
    const target = n === 0 ? lane : freeLane(next);
    const c = n === 0 ? color : nextColor++;
    while (next.length <= target) next.push(null);
    next[target] = { sha: parent, color: c };
    down.push({ from: lane, to: target, color: c });
  });

  while (next.length > 0 && next[next.length - 1] === null) next.pop();
  const width = Math.max(top.length, next.length, lane + 1);
  return { row: { lane, color, up, down, width }, state: { lanes: next, nextColor } };
}

export function layoutPage(state: GraphState, commits: GraphCommit[]): { rows: GraphRow[]; state: GraphState } {
  const rows: GraphRow[] = [];
  let s = state;
  for (const c of commits) {
    const r = layoutRow(s, c);
    rows.push(r.row);
    s = r.state;
  }
  return { rows, state: s };
}
