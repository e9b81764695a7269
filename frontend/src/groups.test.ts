import { describe, expect, it } from "vitest";
import { groupTree, isBelow, loadFolded, moveConnection, moveGroup, saveFolded, type GroupNode } from "./groups";
import type { ConfigConnection, ConfigGroup, VashelConfig } from "./types";

const conn = (id: string, groupId?: string): ConfigConnection => ({ id, name: id, host: "h", port: 22, user: "u", securityType: "password", ...(groupId ? { groupId } : {}) });
const doc = (groups: ConfigGroup[], connections: ConfigConnection[]): VashelConfig => ({ version: 2, groups, connections });

const CONFIG = doc(
  [
    { id: "prod", name: "Production" },
    { id: "eu", name: "EU", parent: "prod" },
    { id: "db", name: "Databases", parent: "eu" },
    { id: "lab", name: "Lab" },
    { id: "lost", name: "Lost", parent: "gone" },
  ],
  [conn("web1", "eu"), conn("pg1", "db"), conn("pi", "lab"), conn("laptop"), conn("stray", "nowhere")],
);

// "Production(1): EU(2): ..." with totals, for comparing shapes.
function shape(nodes: GroupNode[]): string[] {
  return nodes.map((n) => {
    const inner = [...n.connections.map((c) => c.id), ...shape(n.groups)].join(" ");
    return `${n.group.id}(${n.total})[${inner}]`;
  });
}

describe("group tree", () => {
  it("nests groups by parent and counts the connections below each", () => {
    const tree = groupTree(CONFIG);
    expect(shape(tree.groups)).toEqual(["prod(2)[eu(2)[web1 db(1)[pg1]]]", "lab(1)[pi]", "lost(0)[]"]);
    expect(tree.ungrouped.map((c) => c.id)).toEqual(["laptop", "stray"]);
  });

  it("shows groups of a parent loop at the top instead of losing them", () => {
    const looped = doc([{ id: "a", name: "A", parent: "b" }, { id: "b", name: "B", parent: "a" }, { id: "c", name: "C", parent: "c" }], [conn("x", "a")]);
    expect(shape(groupTree(looped).groups)).toEqual(["a(1)[x]", "b(0)[]", "c(0)[]"]);
  });

  it("filters connections and keeps the groups", () => {
    const tree = groupTree(CONFIG, (c) => c.id.startsWith("p"));
    expect(shape(tree.groups)).toEqual(["prod(1)[eu(1)[db(1)[pg1]]]", "lab(1)[pi]", "lost(0)[]"]);
    expect(tree.ungrouped).toEqual([]);
  });
});

describe("moves", () => {
  it("files a connection under a group or takes it out", () => {
    const moved = moveConnection(CONFIG, "laptop", "db");
    expect(moved.connections.find((c) => c.id === "laptop")?.groupId).toBe("db");
    const out = moveConnection(moved, "pg1", null);
    expect("groupId" in out.connections.find((c) => c.id === "pg1")!).toBe(false);
  });

  it.each([
    ["lab", "db", "db"],
    ["db", null, undefined],
    ["eu", "lab", "lab"],
  ])("moves group %s under %s", (id, parent, stored) => {
    const next = moveGroup(CONFIG, id, parent);
    expect(next?.groups.find((g) => g.id === id)?.parent).toBe(stored);
  });

  it.each([
    ["prod", "prod"],
    ["prod", "db"],
    ["eu", "db"],
  ])("refuses to put %s under %s, which would make a loop", (id, parent) => {
    expect(moveGroup(CONFIG, id, parent)).toBeNull();
  });

  it("knows which groups lie below another", () => {
    expect(isBelow(CONFIG, "db", "prod")).toBe(true);
    expect(isBelow(CONFIG, "prod", "db")).toBe(false);
    expect(isBelow(CONFIG, "lab", "prod")).toBe(false);
  });
});

describe("folded groups", () => {
  it("are kept by the page between starts", () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    saveFolded(storage, new Set(["prod", "lab"]));
    expect([...loadFolded(storage)]).toEqual(["prod", "lab"]);
    store.set("vashel-folded-groups", "{not json");
    expect(loadFolded(storage).size).toBe(0);
    expect(loadFolded(null).size).toBe(0);
  });
});
