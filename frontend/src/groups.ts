// Connection groups as the tree their parent links make, and the moves a drag asks for.
// Nothing in the document forbids a parent that is missing or a loop of parents: such groups
// are shown at the top so nothing is lost.

import type { ConfigConnection, ConfigGroup, VashelConfig } from "./types";

export interface GroupNode {
  group: ConfigGroup;
  groups: GroupNode[];
  connections: ConfigConnection[];
  // Connections in this group and all groups below it.
  total: number;
}

export interface GroupTree {
  groups: GroupNode[];
  ungrouped: ConfigConnection[];
}

function withoutKey<T extends object>(record: T, key: keyof T): T {
  const out = { ...record };
  delete out[key];
  return out;
}

// Each group's parent when it makes a proper tree, null for a top-level group.
function parents(groups: ConfigGroup[]): Map<string, string | null> {
  const ids = new Set(groups.map((g) => g.id));
  const raw = new Map(groups.map((g) => [g.id, g.parent && ids.has(g.parent) ? g.parent : null] as const));
  const out = new Map<string, string | null>();
  for (const g of groups) {
    const seen = new Set([g.id]);
    let at = raw.get(g.id) ?? null;
    let loops = false;
    while (at !== null) {
      if (seen.has(at)) {
        loops = true;
        break;
      }
      seen.add(at);
      at = raw.get(at) ?? null;
    }
    out.set(g.id, loops ? null : (raw.get(g.id) ?? null));
  }
  return out;
}

export function groupTree(config: VashelConfig, matches: (c: ConfigConnection) => boolean = () => true): GroupTree {
  const parentOf = parents(config.groups);
  const firstOfId = new Map<string, ConfigGroup>();
  for (const g of config.groups) if (!firstOfId.has(g.id)) firstOfId.set(g.id, g);
  const build = (parent: string | null): GroupNode[] =>
    [...firstOfId.values()]
      .filter((g) => (parentOf.get(g.id) ?? null) === parent)
      .map((group) => {
        const groups = build(group.id);
        const connections = config.connections.filter((c) => c.groupId === group.id && matches(c));
        return { group, groups, connections, total: connections.length + groups.reduce((n, g) => n + g.total, 0) };
      });
  const roots = build(null);
  const ungrouped = config.connections.filter((c) => !(c.groupId && firstOfId.has(c.groupId)) && matches(c));
  return { groups: roots, ungrouped };
}

export function isBelow(config: VashelConfig, id: string, ancestor: string): boolean {
  const parentOf = parents(config.groups);
  for (let at = parentOf.get(id) ?? null; at !== null; at = parentOf.get(at) ?? null) if (at === ancestor) return true;
  return false;
}

// Null moves the connection out of every group.
export function moveConnection(config: VashelConfig, connectionId: string, groupId: string | null): VashelConfig {
  const connections = config.connections.map((c) => {
    if (c.id !== connectionId) return c;
    return groupId ? { ...c, groupId } : withoutKey(c, "groupId");
  });
  return { ...config, connections };
}

// A group cannot go into itself or into a group below it; such a move answers null.
export function moveGroup(config: VashelConfig, groupId: string, parentId: string | null): VashelConfig | null {
  if (parentId !== null && (parentId === groupId || isBelow(config, parentId, groupId))) return null;
  const groups = config.groups.map((g) => {
    if (g.id !== groupId) return g;
    return parentId ? { ...g, parent: parentId } : withoutKey(g, "parent");
  });
  return { ...config, groups };
}

// The page remembers which groups are folded; the group record has no field for it.
const FOLDED_KEY = "vashel-folded-groups";

export function loadFolded(storage: Pick<Storage, "getItem"> | null): Set<string> {
  try {
    const list = JSON.parse(storage?.getItem(FOLDED_KEY) ?? "[]");
    return new Set(Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

export function saveFolded(storage: Pick<Storage, "setItem"> | null, folded: Set<string>): void {
  try {
    storage?.setItem(FOLDED_KEY, JSON.stringify([...folded]));
  } catch {
    // A page without storage forgets the folds at the next start.
  }
}
