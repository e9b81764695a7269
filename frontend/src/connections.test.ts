import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setBridgeBackend } from "./bridge";
import {
  commitPlan,
  connectionInput,
  deleteGroup,
  draftFromConnection,
  emptyDraft,
  groupConnections,
  planDelete,
  planDuplicate,
  passwordPromptText,
  savedFingerprint,
  planSave,
  validateDraft,
  type ConnectionDraft,
  type VaultState,
} from "./connections";
import type { ConfigConnection, VashelConfig, VaultEntry } from "./types";

// A native side that keeps what was saved: the document as written and the sealed entries.
class FakeNative {
  stored: VashelConfig | null = null;
  sealed: VaultEntry[] = [];
  commands: string[] = [];

  install() {
    setBridgeBackend({
      invoke: async (cmd, args) => {
        this.commands.push(cmd);
        if (cmd === "config_load") {
          return structuredClone(this.stored ?? { version: 2, groups: [], connections: [] });
        }
        if (cmd === "config_save") {
          this.stored = structuredClone(args.config as VashelConfig);
          return null;
        }
        if (cmd === "vault_set_entries") {
          this.sealed = structuredClone(args.entries as VaultEntry[]);
          const config = structuredClone(args.config as VashelConfig);
          config.vault = { salt: "s", nonce: "n", ciphertext: "sealed" };
          this.stored = config;
          return structuredClone(config);
        }
        throw `command ${cmd} is not available yet`;
      },
      listen: () => () => undefined,
    });
  }
}

const base = (): VashelConfig => ({
  version: 2,
  groups: [{ id: "g1", name: "Prod" }],
  connections: [],
});

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative();
  native.install();
});
afterEach(() => setBridgeBackend(null));

async function save(config: VashelConfig, vault: VaultState, draft: ConnectionDraft) {
  const plan = planSave(config, vault, draft);
  const stored = await commitPlan(plan);
  return { config: stored, vault: { ...vault, entries: plan.entries }, plan };
}

describe("connection editing with the vault", () => {
  it("keeps secrets in the vault only, through create, edit, rename, duplicate and delete", async () => {
    let vault: VaultState = { unlocked: true, entries: [{ id: "other", name: "Other", secret: "keep-me" }] };
    let config = base();

    // Create with a password.
    let r = await save(config, vault, {
      ...emptyDraft("g1"),
      name: "web",
      host: "web.example.org",
      user: "deploy",
      secret: "hunter2",
    });
    config = r.config;
    vault = r.vault;
    const created = config.connections[0];
    expect(created).toMatchObject({ name: "web", host: "web.example.org", port: 22, user: "deploy", groupId: "g1" });
    expect(created.vaultId).toBeTruthy();
    expect(JSON.stringify(native.stored)).not.toContain("hunter2");
    expect(native.sealed).toEqual([
      { id: "other", name: "Other", secret: "keep-me" },
      { id: created.vaultId, name: "web", secret: "hunter2" },
    ]);

    // Edit without touching the secret: a plain save, the entry stays.
    r = await save(config, vault, { ...draftFromConnection(created), port: "2222" });
    config = r.config;
    vault = r.vault;
    expect(native.commands.at(-1)).toBe("config_save");
    expect(native.stored?.connections[0].port).toBe(2222);
    expect(native.stored?.connections[0].vaultId).toBe(created.vaultId);

    // Renaming renames the vault entry too.
    r = await save(config, vault, { ...draftFromConnection(config.connections[0]), name: "web-1" });
    config = r.config;
    vault = r.vault;
    expect(native.sealed.find((e) => e.id === created.vaultId)).toEqual({ id: created.vaultId, name: "web-1", secret: "hunter2" });

    // Switching to a key replaces the secret under the same entry.
    r = await save(config, vault, {
      ...draftFromConnection(config.connections[0]),
      securityType: "key",
      secret: "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n",
    });
    config = r.config;
    vault = r.vault;
    expect(config.connections[0].securityType).toBe("key");
    expect(native.sealed.filter((e) => e.id === created.vaultId)).toHaveLength(1);
    expect(JSON.stringify(native.stored)).not.toContain("OPENSSH");

    // A duplicate has its own entry holding the same secret.
    let plan = planDuplicate(config, vault, created.id);
    config = await commitPlan(plan);
    vault = { ...vault, entries: plan.entries };
    const copy = config.connections[1];
    expect(copy.name).toBe("web-1 (copy)");
    expect(copy.id).not.toBe(created.id);
    expect(copy.vaultId).not.toBe(created.vaultId);
    expect(native.sealed.find((e) => e.id === copy.vaultId)?.secret).toContain("OPENSSH");

    // Deleting the original removes only its entry.
    plan = planDelete(config, vault, created.id);
    config = await commitPlan(plan);
    expect(config.connections.map((c) => c.id)).toEqual([copy.id]);
    expect(native.sealed.map((e) => e.id)).toEqual(["other", copy.vaultId]);
  });

  it("saves without the secret while the vault is locked", async () => {
    const vault: VaultState = { unlocked: false, entries: [] };
    const r = await save(base(), vault, { ...emptyDraft(), name: "db", host: "10.0.0.5", user: "root", secret: "pw" });
    expect(r.plan.secretDropped).toBe(true);
    expect(native.commands).toEqual(["config_load", "config_save"]);
    expect(r.config.connections[0].vaultId).toBeUndefined();
    expect(JSON.stringify(native.stored)).not.toContain('"pw"');
  });

  it("keeps host keys trusted natively since the page loaded the document", async () => {
    const page = base();
    native.stored = { ...base(), knownHosts: [{ host: "h", port: 22, fingerprint: "fp=" }] };
    for (const unlocked of [false, true]) {
      const vault: VaultState = { unlocked, entries: [] };
      const r = await save(page, vault, { ...emptyDraft(), name: `n${unlocked}`, host: "h", user: "u", secret: "s" });
      expect(native.stored?.knownHosts).toEqual([{ host: "h", port: 22, fingerprint: "fp=" }]);
      expect(r.config.knownHosts).toEqual([{ host: "h", port: 22, fingerprint: "fp=" }]);
    }
  });

  it("keeps fields it does not edit", () => {
    const config: VashelConfig = {
      ...base(),
      connections: [
        {
          id: "c1",
          name: "s3",
          host: "",
          port: 22,
          user: "root",
          securityType: "password",
          connectionType: "s3",
          s3Bucket: "logs",
          detectedOsCode: "deb",
        },
      ],
    };
    const plan = planSave(config, { unlocked: true, entries: [] }, { ...draftFromConnection(config.connections[0]), host: "h" });
    expect(plan.config.connections[0]).toMatchObject({ connectionType: "s3", s3Bucket: "logs", detectedOsCode: "deb", host: "h" });
  });

  it.each<[Partial<ConnectionDraft>, string | null]>([
    [{ name: "a", host: "h", user: "u", port: "22" }, null],
    [{ name: " ", host: "h", user: "u" }, "Name is required"],
    [{ name: "a", host: "", user: "u" }, "Host is required"],
    [{ name: "a", host: "h", user: "u", port: "70000" }, "Port must be a number from 1 to 65535"],
    [{ name: "a", host: "h", user: "u", port: "22a" }, "Port must be a number from 1 to 65535"],
    [{ name: "a", host: "h", user: "" }, "User is required"],
  ])("validates %o", (patch, expected) => {
    expect(validateDraft({ ...emptyDraft(), ...patch })).toBe(expected);
  });
});

describe("home view", () => {
  const config: VashelConfig = {
    version: 2,
    groups: [
      { id: "g1", name: "Prod" },
      { id: "g2", name: "Lab" },
    ],
    connections: [
      { id: "a", name: "web", host: "web.prod", port: 22, user: "deploy", securityType: "password", groupId: "g1" },
      { id: "b", name: "pi", host: "10.0.0.7", port: 22, user: "pi", securityType: "key", groupId: "gone" },
      { id: "c", name: "db", host: "db.prod", port: 22, user: "root", securityType: "password", groupId: "g1" },
    ],
  };

  it("lists by group in the user's order, with unknown groups among the ungrouped", () => {
    const sections = groupConnections(config, "");
    expect(sections.map((s) => [s.group?.name ?? null, s.connections.map((c) => c.id)])).toEqual([
      ["Prod", ["a", "c"]],
      ["Lab", []],
      [null, ["b"]],
    ]);
  });

  it("searches name, host and user@host, case-insensitively, hiding empty groups", () => {
    expect(groupConnections(config, "PROD").map((s) => s.connections.map((c) => c.id))).toEqual([["a", "c"]]);
    expect(groupConnections(config, "pi@10").map((s) => s.connections.map((c) => c.id))).toEqual([["b"]]);
    expect(groupConnections(config, "nothing")).toEqual([]);
  });

  it.each([
    ["pi@10.0.0.7:22", ["b"]],
    ["10.0.0.7:22", ["b"]],
    ["prod:22", ["a", "c"]],
    ["root@db", ["c"]],
    ["  DEPLOY@WEB.PROD:2", ["a"]],
    ["pi@10.0.0.7:2222", []],
  ])("matches %j as the cards show user@host:port", (query, ids) => {
    expect(groupConnections(config, query).flatMap((s) => s.connections.map((c) => c.id))).toEqual(ids);
  });

  it("deletes a group and keeps its connections ungrouped", () => {
    const next = deleteGroup(config, "g1");
    expect(next.groups.map((g) => g.id)).toEqual(["g2"]);
    expect(next.connections.filter((c) => c.groupId === undefined).map((c) => c.id)).toEqual(["a", "c"]);
  });

  it("builds the terminal connection input without empty fields and without secrets", () => {
    expect(connectionInput({ ...config.connections[1], vaultId: "v1", keyPath: "~/.ssh/id" })).toEqual({
      name: "pi",
      host: "10.0.0.7",
      port: 22,
      user: "pi",
      securityType: "key",
      keyPath: "~/.ssh/id",
      vaultId: "v1",
    });
  });
});

describe("passwordPromptText", () => {
  const c = (vaultId?: string): ConfigConnection => ({ id: "c", name: "n", host: "h", port: 22, user: "u", securityType: "password", vaultId });
  it.each<[string, ConfigConnection, VaultState, RegExp]>([
    ["nothing saved", c(), { unlocked: true, entries: [] }, /^No password is saved/],
    ["a saved password behind a locked vault", c("v1"), { unlocked: false, entries: [] }, /^The vault is locked/],
    ["an entry gone from the vault", c("v1"), { unlocked: true, entries: [] }, /missing from the vault/],
  ])("%s", (_what, connection, vault, text) => {
    expect(passwordPromptText(connection, vault)).toMatch(text);
  });
});

describe("savedFingerprint", () => {
  const config = {
    version: 2,
    groups: [],
    connections: [],
    knownHosts: [
      { host: "a", port: 22, fingerprint: "AAA" },
      { host: "a", port: 2222, fingerprint: "BBB" },
    ],
  } as VashelConfig;
  it.each([
    ["a", 22, "AAA"],
    ["a", 2222, "BBB"],
    ["b", 22, null],
  ] as const)("for %s:%d is %s", (host, port, fingerprint) => {
    expect(savedFingerprint(config, host, port)).toBe(fingerprint);
  });
});
