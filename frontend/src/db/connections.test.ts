import { describe, expect, it } from "vitest";
import type { VashelConfig } from "../types";
import { connectionInput, dbConnectionsOf, emptyDbDraft, planDbDelete, planDbDuplicate, planDbSave, sharedDatabaseNames, validateDbDraft } from "./connections";

const base = { version: 2, groups: [], connections: [] } as VashelConfig;
const unlocked = { unlocked: true, entries: [] };
const locked = { unlocked: false, entries: [] };
const draft = { ...emptyDbDraft(), name: "pg", user: "me", database: "app", password: "secret" };

describe("saved database connections", () => {
  it("keeps the password in the vault, never in the record", () => {
    const plan = planDbSave(base, unlocked, draft);
    const [rec] = dbConnectionsOf(plan.config);
    expect(rec).toMatchObject({ name: "pg", driver: "postgres", host: "127.0.0.1", port: 5432, user: "me", database: "app", ssl: "prefer" });
    expect(rec.password).toBeUndefined();
    expect(plan.entries).toEqual([{ id: rec.vaultId, name: "Database: pg", secret: "secret" }]);
    expect(plan.entriesChanged).toBe(true);
    expect(connectionInput(rec)).toEqual({ id: rec.id, name: "pg", driver: "postgres", host: "127.0.0.1", port: 5432, user: "me", database: "app", ssl: "prefer", vaultId: rec.vaultId });
  });

  it("drops a typed password while the vault is locked and says so", () => {
    const plan = planDbSave(base, locked, draft);
    expect(plan.secretDropped).toBe(true);
    expect(dbConnectionsOf(plan.config)[0].vaultId).toBeUndefined();
    expect(dbConnectionsOf(plan.config)[0].password).toBeUndefined();
  });

  it("edits keep the vault entry when no new password is typed", () => {
    const first = planDbSave(base, unlocked, draft);
    const rec = dbConnectionsOf(first.config)[0];
    const vault = { unlocked: true, entries: first.entries };
    const edit = planDbSave(first.config, vault, { ...draft, id: rec.id, name: "renamed", password: "" });
    expect(dbConnectionsOf(edit.config)).toHaveLength(1);
    expect(dbConnectionsOf(edit.config)[0]).toMatchObject({ id: rec.id, name: "renamed", vaultId: rec.vaultId });
    expect(edit.entriesChanged).toBe(false);
  });

  it("moves a password kept in an older record into the vault", () => {
    const old = { ...base, dbConnections: [{ id: "x", name: "old", driver: "mysql", host: "h", port: 3306, user: "u", password: "pw" }] };
    const plan = planDbSave(old, unlocked, { ...emptyDbDraft(), id: "x", name: "old", driver: "mysql", host: "h", port: "3306", user: "u" });
    const rec = dbConnectionsOf(plan.config)[0];
    expect(rec.password).toBeUndefined();
    expect(plan.entries).toEqual([{ id: rec.vaultId, name: "Database: old", secret: "pw" }]);
  });

  it("keeps SQLite records to the file path", () => {
    const plan = planDbSave(base, unlocked, { ...emptyDbDraft(), name: "local", driver: "sqlite", host: "/tmp/a.db", password: "ignored" });
    expect(dbConnectionsOf(plan.config)[0]).toEqual({ id: expect.any(String), name: "local", driver: "sqlite", host: "/tmp/a.db", port: 0, user: "" });
    expect(plan.entriesChanged).toBe(false);
  });

  it("gives a duplicate its own secret and deletes only the deleted one's", () => {
    const first = planDbSave(base, unlocked, draft);
    const src = dbConnectionsOf(first.config)[0];
    const dup = planDbDuplicate(first.config, { unlocked: true, entries: first.entries }, src.id);
    const [, copy] = dbConnectionsOf(dup.config);
    expect(copy.name).toBe("pg (copy)");
    expect(copy.vaultId).not.toBe(src.vaultId);
    expect(dup.entries.map((e) => e.secret)).toEqual(["secret", "secret"]);
    const del = planDbDelete(dup.config, { unlocked: true, entries: dup.entries }, src.id);
    expect(dbConnectionsOf(del.config).map((c) => c.id)).toEqual([copy.id]);
    expect(del.entries.map((e) => e.id)).toEqual([copy.vaultId]);
  });

  it.each([
    [{ name: "" }, "Enter a name"],
    [{ host: "" }, "Enter a host"],
    [{ port: "70000" }, "Enter a port from 1 to 65535"],
    [{ user: "" }, "Enter a user"],
    [{ driver: "sqlite" as const, host: "" }, "Enter the database file"],
    [{ driver: "sqlite" as const, host: "/a.db", user: "" }, null],
  ])("checks %j", (patch, want) => expect(validateDbDraft({ ...draft, ...patch })).toBe(want));
});

describe("tabs of databases two connections share", () => {
  it.each([
    ["one connection's views", [["a", "app"], ["a", "app"], ["a", "logs"]], []],
    ["the same name on two servers", [["a", "app"], ["b", "app"], ["b", "logs"]], ["app"]],
    ["several shared names", [["a", "app"], ["b", "app"], ["a", "logs"], ["c", "logs"]], ["app", "logs"]],
    ["no views", [], []],
  ])("%s", (_what, views, shared) => {
    const list = views.map(([configId, database]) => ({ configId, database }));
    expect([...sharedDatabaseNames(list)].sort()).toEqual(shared);
  });
});
