// Every command the page sends is checked against the native command table: the name must be
// there and the arguments must be the ones the table reads.
import { afterEach, describe, expect, it } from "vitest";
import dispatcherSource from "../../../src/app/dispatcher.cpp?raw";
import { setBridgeBackend } from "../bridge";
import { appCommands } from "./app";
import { configCommands } from "./config";
import { dbCommands } from "./db";
import { sshCommands } from "./ssh";
import { terminalCommands } from "./terminal";
import { themeCommands } from "./themes";
import { tunnelCommands } from "./tunnels";
import { vaultCommands } from "./vault";
import type { VashelConfig } from "../types";
import { BUILTIN_THEMES } from "../themes";

interface ArgSpec {
  key: string;
  optional: boolean;
}

// Entries look like {"name", S, {{"key", K::Kind}, ...}, {...}}; argument lists built by a
// helper function are not read.
function nativeTable(source: string): Map<string, ArgSpec[] | null> {
  const table = new Map<string, ArgSpec[] | null>();
  const start = /\{"([a-z0-9_]+)",\s*([SA]),/g;
  for (let m = start.exec(source); m; m = start.exec(source)) {
    let depth = 0;
    let end = m.index;
    for (; end < source.length; end++) {
      if (source[end] === "{") depth++;
      else if (source[end] === "}" && --depth === 0) break;
    }
    const body = source.slice(m.index + m[0].length, end);
    if (/\w+\(/.test(body)) {
      table.set(m[1], null);
      continue;
    }
    // The clipboard handle is supplied natively, never by the page.
    const args = [...body.matchAll(/\{"(\w+)",\s*K::(\w+)\}/g)]
      .filter(([, , kind]) => kind !== "ClipboardState")
      .map(([, key, kind]) => ({ key, optional: kind.startsWith("Opt") }));
    table.set(m[1], args);
  }
  return table;
}

const config = { version: 2, groups: [], connections: [] } as VashelConfig;
const connection = { host: "h", port: 22, user: "u", securityType: "password" };
const dbConn = { id: "c", name: "n", driver: "postgres", host: "h", port: 5432, user: "u" };
const dbTable = { database: "d", schema: "s", table: "t" };

// One call of every wrapper, with every optional argument it can send.
const CALLS: Array<[string, () => Promise<unknown>]> = [
  ["configCommands.load", () => configCommands.load()],
  ["configCommands.loadWithFirstRunFlag", () => configCommands.loadWithFirstRunFlag()],
  ["configCommands.save", () => configCommands.save(config)],
  ["configCommands.readRaw", () => configCommands.readRaw()],
  ["configCommands.saveRaw", () => configCommands.saveRaw("version: 2\n")],
  ["vaultCommands.autoUnlock", () => vaultCommands.autoUnlock(config)],
  ["vaultCommands.unlock", () => vaultCommands.unlock(config, "pw", true)],
  ["vaultCommands.setEntries", () => vaultCommands.setEntries(config, [])],
  ["vaultCommands.changePassword", () => vaultCommands.changePassword(config, "old", "new")],
  ["terminalCommands.create", () => terminalCommands.create({ sessionId: "s", connection, cols: 80, rows: 24, cwd: "/" })],
  ["terminalCommands.input", () => terminalCommands.input("s", "ls\r")],
  ["terminalCommands.resize", () => terminalCommands.resize("s", 80, 24)],
  ["terminalCommands.setFlowControl", () => terminalCommands.setFlowControl("s", true)],
  ["terminalCommands.close", () => terminalCommands.close("s")],
  ["terminalCommands.localShells", () => terminalCommands.localShells()],
  ["sshCommands.acceptFingerprint", () => sshCommands.acceptFingerprint({ sessionId: "s", accepted: true, host: "h", port: 22, fingerprint: "f" })],
  ["sshCommands.removeKnownHost", () => sshCommands.removeKnownHost("h", 22)],
  ["sshCommands.generateKeypair", () => sshCommands.generateKeypair({ keyType: "ed25519", bits: 256, passphrase: "p", comment: "c" })],
  ["sshCommands.derivePublicKey", () => sshCommands.derivePublicKey("key", "p")],
  ["tunnelCommands.start", () => tunnelCommands.start("t", "pw")],
  ["tunnelCommands.stop", () => tunnelCommands.stop("t")],
  ["tunnelCommands.list", () => tunnelCommands.list()],
  ["tunnelCommands.startAllEnabled", () => tunnelCommands.startAllEnabled()],
  ["themeCommands.listCustom", () => themeCommands.listCustom()],
  ["themeCommands.saveCustom", () => themeCommands.saveCustom(BUILTIN_THEMES[0])],
  ["themeCommands.deleteCustom", () => themeCommands.deleteCustom("t")],
  ["appCommands.writeClipboard", () => appCommands.writeClipboard("x")],
  ["appCommands.openUrl", () => appCommands.openUrl("https://example.invalid/")],
  ["appCommands.version", () => appCommands.version()],
  ["appCommands.updaterSupported", () => appCommands.updaterSupported()],
  ["appCommands.checkForUpdate", () => appCommands.checkForUpdate()],
  ["appCommands.downloadAndInstall", () => appCommands.downloadAndInstall()],
  ["appCommands.restart", () => appCommands.restart()],
  ["dbCommands.testConnection", () => dbCommands.testConnection({ ...dbConn, database: "d", ssl: "require", password: "pw" })],
  ["dbCommands.connect", () => dbCommands.connect({ ...dbConn, vaultId: "v" })],
  ["dbCommands.disconnect", () => dbCommands.disconnect("c")],
  ["dbCommands.listDatabases", () => dbCommands.listDatabases("c", "d")],
  ["dbCommands.listSchemas", () => dbCommands.listSchemas("c", "d")],
  ["dbCommands.listObjects", () => dbCommands.listObjects("c", "d", "s")],
  ["dbCommands.tableColumns", () => dbCommands.tableColumns("c", "d", "s", "t")],
  ["dbCommands.queryTable", () => dbCommands.queryTable({ configId: "c", database: "d", schema: "s", table: "t", filter: "id > 1", orderBy: "id DESC", limit: 50, offset: 100 })],
  ["dbCommands.executeQuery", () => dbCommands.executeQuery("c", "d", "DROP TABLE t", true)],
  ["dbCommands.updateRow", () => dbCommands.updateRow("c", { ...dbTable, primaryKey: ["id"], values: { id: 1, a: 2 } })],
  ["dbCommands.insertRow", () => dbCommands.insertRow("c", { ...dbTable, row: { a: 1 } })],
  ["dbCommands.deleteRows", () => dbCommands.deleteRows("c", { ...dbTable, ids: { id: 1 } })],
  ["dbCommands.batchSave", () => dbCommands.batchSave("c", "d", { updates: [], inserts: [], deletes: [] })],
];

const MODULES = { appCommands, configCommands, dbCommands, sshCommands, terminalCommands, themeCommands, tunnelCommands, vaultCommands };
// Wrappers that only listen to events.
const LISTENERS = new Set([
  "terminalCommands.listen",
  "tunnelCommands.listenStatus",
  "appCommands.listenUpdaterProgress",
  "appCommands.listenMenu",
]);

function record(): Array<{ cmd: string; args: Record<string, unknown> }> {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  setBridgeBackend({
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return null;
    },
    listen: () => () => undefined,
  });
  return calls;
}

afterEach(() => setBridgeBackend(null));

describe("command layer", () => {
  const table = nativeTable(dispatcherSource);

  it("reads the native table", () => {
    expect(table.size).toBeGreaterThan(100);
    expect(table.get("terminal_resize")).toEqual([
      { key: "sessionId", optional: false },
      { key: "cols", optional: false },
      { key: "rows", optional: false },
    ]);
  });

  it("has a call below for every wrapper", () => {
    const named = Object.entries(MODULES).flatMap(([m, o]) => Object.keys(o).map((k) => `${m}.${k}`));
    const covered = new Set([...CALLS.map(([n]) => n), ...LISTENERS]);
    expect(named.filter((n) => !covered.has(n))).toEqual([]);
  });

  it.each(CALLS)("%s sends a command of the native table with its arguments", async (_name, call) => {
    const calls = record();
    await call();
    expect(calls).toHaveLength(1);
    const { cmd, args } = calls[0];
    if (cmd.startsWith("plugin:")) return;
    expect(table.has(cmd), `${cmd} is not a native command`).toBe(true);
    const spec = table.get(cmd);
    if (!spec) return;
    const known = new Set(spec.map((a) => a.key));
    expect(Object.keys(args).filter((k) => !known.has(k))).toEqual([]);
    expect(spec.filter((a) => !a.optional && !(a.key in args)).map((a) => a.key)).toEqual([]);
  });

  it("leaves the password out of a tunnel start without one", async () => {
    const calls = record();
    await tunnelCommands.start("t");
    expect(calls[0].args).toEqual({ id: "t" });
  });

  it("drops terminal events of the wrong shape", async () => {
    const handlers = new Map<string, (raw: unknown) => void>();
    setBridgeBackend({
      invoke: async () => null,
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    });
    const seen: string[] = [];
    const stop = await terminalCommands.listen("s1", {
      output: (t) => seen.push(`out ${t}`),
      exit: () => seen.push("exit"),
      status: (e) => seen.push(`status ${e.status}`),
      fingerprint: (e) => seen.push(`key ${e.host}`),
      osDetected: (t) => seen.push(`os ${t}`),
    });
    for (const [event, payload] of [
      ["terminal-output:s1", 7],
      ["terminal-output:s1", "ab"],
      ["terminal-status:s1", null],
      ["terminal-status:s1", { status: "ready", message: null }],
      ["terminal-os-detected:s1", { x: 1 }],
      ["terminal-os-detected:s1", "Linux"],
      ["terminal-fingerprint:s1", { host: "h", port: 22, fingerprint: "f", isChanged: false }],
      ["terminal-exit:s1", null],
    ] as const) {
      handlers.get(event)?.(payload);
    }
    expect(seen).toEqual(["out ab", "status ready", "os Linux", "key h", "exit"]);
    stop();
    expect(handlers.size).toBe(0);
  });
});
