// Every command the page sends is checked against the native command table: the name must be
// there and the arguments must be the ones the table reads.
import { afterEach, describe, expect, it } from "vitest";
import dispatcherSource from "../../../src/app/dispatcher.cpp?raw";
import { setBridgeBackend } from "../bridge";
import { appCommands } from "./app";
import { accountCommands, auditCommands } from "./audit";
import { configCommands } from "./config";
import { dbCommands } from "./db";
import { gitCommands } from "./git";
import { mcpCommands } from "./mcp";
import { notesCommands } from "./notes";
import { sshCommands } from "./ssh";
import { terminalCommands } from "./terminal";
import { themeCommands } from "./themes";
import { tunnelCommands } from "./tunnels";
import { vaultCommands } from "./vault";
import { localFileCommands } from "./localFiles";
import { sftpCommands } from "./sftp";
import { ftpCommands } from "./ftp";
import { s3Commands } from "./s3";
import { transferQueueCommands } from "./transferQueue";
import { searchCommands } from "./search";
import { watchCommands } from "./watch";
import type { VashelConfig } from "../types";
import { BUILTIN_THEMES } from "../themes";

interface ArgSpec {
  key: string;
  optional: boolean;
}

function argSpecs(text: string): ArgSpec[] {
  // The clipboard handle and the application handle are supplied natively, never by the page.
  return [...text.matchAll(/\{"(\w+)",\s*K::(\w+)\}/g)]
    .filter(([, , kind]) => kind !== "ClipboardState" && kind !== "AppHandle")
    .map(([, key, kind]) => ({ key, optional: kind.startsWith("Opt") }));
}

// Helpers like `std::vector<ArgSpec> s3_base() {...}`: their own arguments and those of the
// helpers they call.
function helperTable(source: string): Map<string, ArgSpec[]> {
  const bodies = new Map<string, string>();
  for (const m of source.matchAll(/std::vector<ArgSpec> (\w+)\([^)]*\) \{([\s\S]*?)\n\}/g)) bodies.set(m[1], m[2]);
  const resolve = (name: string, seen: Set<string>): ArgSpec[] => {
    const body = bodies.get(name) ?? "";
    const called = [...body.matchAll(/(\w+)\(\)/g)].map((c) => c[1]).filter((c) => bodies.has(c) && !seen.has(c));
    return [...called.flatMap((c) => resolve(c, new Set([...seen, c]))), ...argSpecs(body)];
  };
  return new Map([...bodies.keys()].map((n) => [n, resolve(n, new Set([n]))]));
}

// Entries look like {"name", S, {{"key", K::Kind}, ...}, {...}} or {"name", A, helper({...}),
// {...}}; argument lists built in other ways are not read.
function nativeTable(source: string): Map<string, ArgSpec[] | null> {
  const helpers = helperTable(source);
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
    const helper = /^\s*(\w+)\(/.exec(body);
    if (helper?.[1] === "git_args") {
      // repoRoot before the listed keys, an optional workspaceEnv after them.
      table.set(m[1], [{ key: "repoRoot", optional: false }, ...argSpecs(body), { key: "workspaceEnv", optional: true }]);
      continue;
    }
    if (helper) {
      table.set(m[1], helpers.has(helper[1]) ? [...helpers.get(helper[1])!, ...argSpecs(body)] : null);
      continue;
    }
    if (/\w+\(/.test(body)) {
      table.set(m[1], null);
      continue;
    }
    table.set(m[1], argSpecs(body));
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
  ["gitCommands.resolveRepo", () => gitCommands.resolveRepo("/r")],
  ["gitCommands.status", () => gitCommands.status("/r")],
  ["gitCommands.diff", () => gitCommands.diff("/r", "a.txt", true)],
  ["gitCommands.diffContent", () => gitCommands.diffContent("/r", "a.txt", false)],
  ["gitCommands.stage", () => gitCommands.stage("/r", ["a.txt"])],
  ["gitCommands.unstage", () => gitCommands.unstage("/r", ["a.txt"])],
  ["gitCommands.discard", () => gitCommands.discard("/r", [{ path: "a.txt", untracked: false }])],
  ["gitCommands.commit", () => gitCommands.commit("/r", "subject")],
  ["gitCommands.push", () => gitCommands.push("/r")],
  ["gitCommands.pushSetUpstream", () => gitCommands.pushSetUpstream("/r", "origin", "main")],
  ["gitCommands.pull", () => gitCommands.pull("/r")],
  ["gitCommands.fetch", () => gitCommands.fetch("/r")],
  ["gitCommands.listRefs", () => gitCommands.listRefs("/r")],
  ["gitCommands.listRemotes", () => gitCommands.listRemotes("/r")],
  ["gitCommands.log", () => gitCommands.log("/r", { limit: 200, skip: 0, scope: "all" })],
  ["gitCommands.commitStat", () => gitCommands.commitStat("/r", "abc")],
  ["gitCommands.listLocalDir", () => gitCommands.listLocalDir(null)],
  ["notesCommands.init", () => notesCommands.init()],
  ["notesCommands.list", () => notesCommands.list()],
  ["notesCommands.tree", () => notesCommands.tree()],
  ["notesCommands.read", () => notesCommands.read("a.md")],
  ["notesCommands.write", () => notesCommands.write("a.md", "text")],
  ["notesCommands.create", () => notesCommands.create({ name: "a", dir: "d", content: "" })],
  ["notesCommands.createDir", () => notesCommands.createDir("d")],
  ["notesCommands.rename", () => notesCommands.rename("a.md", "b", "d")],
  ["notesCommands.remove", () => notesCommands.remove("a.md")],
  ["notesCommands.search", () => notesCommands.search("q")],
  ["notesCommands.backlinks", () => notesCommands.backlinks("a.md")],
  ["notesCommands.tags", () => notesCommands.tags()],
  ["notesCommands.reindex", () => notesCommands.reindex()],
  ["notesCommands.attach", () => notesCommands.attach("a.md", "x.png", "AA==")],
  ["notesCommands.readFileBase64", () => notesCommands.readFileBase64("/tmp/x.png")],
  ["mcpCommands.start", () => mcpCommands.start()],
  ["mcpCommands.stop", () => mcpCommands.stop()],
  ["mcpCommands.status", () => mcpCommands.status()],
  ["mcpCommands.executablePath", () => mcpCommands.executablePath()],
  ...(["claude", "cursor", "opencode", "codex"] as const).map(
    (tool): [string, () => Promise<unknown>] => [`mcpCommands.install ${tool}`, () => mcpCommands.install(tool, "/usr/bin/vashel")],
  ),
  ["auditCommands.read", () => auditCommands.read(10)],
  ["auditCommands.clear", () => auditCommands.clear()],
  ["accountCommands.readToken", () => accountCommands.readToken()],
  ["accountCommands.writeToken", () => accountCommands.writeToken("t")],
  ["accountCommands.deleteToken", () => accountCommands.deleteToken()],
  ["accountCommands.consoleUrl", () => accountCommands.consoleUrl()],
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

const s3 = { endpoint: "http://127.0.0.1:9", region: "r", accessKey: "a", secretKey: "s", bucket: "b" };
const { bucket: _bucket, ...s3Credentials } = s3;

CALLS.push(
  ["localFileCommands.listDir", () => localFileCommands.listDir("/tmp")],
  ["localFileCommands.statItems", () => localFileCommands.statItems(["/tmp"])],
  ["localFileCommands.copyItem", () => localFileCommands.copyItem("/a", "/b", "c")],
  ["localFileCommands.deleteItem", () => localFileCommands.deleteItem("/a")],
  ["localFileCommands.renameItem", () => localFileCommands.renameItem("/a", "b")],
  ["localFileCommands.createDir", () => localFileCommands.createDir("/a", "b")],
  ["localFileCommands.createFile", () => localFileCommands.createFile("/a", "b")],
  ["localFileCommands.setPermissions", () => localFileCommands.setPermissions("/a", 0o644)],
  ["localFileCommands.readTextFile", () => localFileCommands.readTextFile("/a")],
  ["localFileCommands.writeTextFile", () => localFileCommands.writeTextFile("/a", "x", "windows-1252")],
  ["localFileCommands.readFileData", () => localFileCommands.readFileData("/a", 10)],
  ["localFileCommands.readFileBase64", () => localFileCommands.readFileBase64("/a", 10)],
  [
    "sftpCommands.connect",
    () =>
      sftpCommands.connect({ sftpId: "f", host: "h", port: 22, username: "u", securityType: "key", password: "p", keyPath: "/k", keyValue: "k", vaultId: "v" }),
  ],
  ["sftpCommands.disconnect", () => sftpCommands.disconnect("f")],
  ["sftpCommands.listDir", () => sftpCommands.listDir("f", "/")],
  ["sftpCommands.copyToLocal", () => sftpCommands.copyToLocal("f", "/r", "/l", "n")],
  ["sftpCommands.copyFromLocal", () => sftpCommands.copyFromLocal("f", "/l", "/r", "n")],
  ["sftpCommands.readTextFile", () => sftpCommands.readTextFile("f", "/r")],
  ["sftpCommands.writeTextFile", () => sftpCommands.writeTextFile("f", "/r", "x")],
  ["sftpCommands.deleteItem", () => sftpCommands.deleteItem("f", "/r")],
  ["sftpCommands.renameItem", () => sftpCommands.renameItem("f", "/r", "n")],
  ["sftpCommands.createDir", () => sftpCommands.createDir("f", "/r", "n")],
  ["sftpCommands.createFile", () => sftpCommands.createFile("f", "/r", "n")],
  ["sftpCommands.setPermissions", () => sftpCommands.setPermissions("f", "/r", 0o600)],
  ["ftpCommands.connect", () => ftpCommands.connect("f", { host: "h", port: 21, username: "u", password: "p", vaultId: "v" })],
  ["ftpCommands.testConnection", () => ftpCommands.testConnection({ host: "h", port: 21, username: "u", password: "p", vaultId: "v" })],
  ["ftpCommands.disconnect", () => ftpCommands.disconnect("f")],
  ["ftpCommands.listDir", () => ftpCommands.listDir("f", "/")],
  ["ftpCommands.downloadFile", () => ftpCommands.downloadFile("f", "/r", "/l", "n")],
  ["ftpCommands.uploadFile", () => ftpCommands.uploadFile("f", "/l", "/r", "n")],
  ["ftpCommands.deleteItem", () => ftpCommands.deleteItem("f", "/r", true)],
  ["ftpCommands.renameItem", () => ftpCommands.renameItem("f", "/r", "n")],
  ["ftpCommands.createDir", () => ftpCommands.createDir("f", "/r", "n")],
  ["ftpCommands.createFile", () => ftpCommands.createFile("f", "/r", "n")],
  ["ftpCommands.readTextFile", () => ftpCommands.readTextFile("f", "/r")],
  ["ftpCommands.writeTextFile", () => ftpCommands.writeTextFile("f", "/r", "x")],
  ["s3Commands.listBuckets", () => s3Commands.listBuckets(s3Credentials)],
  ["s3Commands.testConnection", () => s3Commands.testConnection(s3Credentials, "b")],
  ["s3Commands.listDir", () => s3Commands.listDir(s3, "/b/x", { continuationToken: "t", maxKeys: 10 })],
  ["s3Commands.downloadFile", () => s3Commands.downloadFile(s3, "/b/x", "/l/x")],
  ["s3Commands.uploadFile", () => s3Commands.uploadFile(s3, "/l/x", "/b", "y")],
  ["s3Commands.deleteObject", () => s3Commands.deleteObject(s3, "/b/x", false)],
  ["s3Commands.renameObject", () => s3Commands.renameObject(s3, "/b/x", "y", false)],
  ["s3Commands.createFolder", () => s3Commands.createFolder(s3, "/b/x")],
  ["s3Commands.createFile", () => s3Commands.createFile(s3, "/b/x")],
  ["s3Commands.readTextFile", () => s3Commands.readTextFile(s3, "/b/x")],
  ["s3Commands.writeTextFile", () => s3Commands.writeTextFile(s3, "/b/x", "x")],
  ["transferQueueCommands.enqueueLocalCopy", () => transferQueueCommands.enqueueLocalCopy("/a", "/b", "c")],
  ["transferQueueCommands.enqueueSftpDownload", () => transferQueueCommands.enqueueSftpDownload("f", "/r", "/l", "n")],
  ["transferQueueCommands.enqueueSftpUpload", () => transferQueueCommands.enqueueSftpUpload("f", "/l", "/r", "n")],
  ["transferQueueCommands.enqueueS3Download", () => transferQueueCommands.enqueueS3Download(s3, "/b/x", "/l/x")],
  ["transferQueueCommands.enqueueS3Upload", () => transferQueueCommands.enqueueS3Upload(s3, "/l/x", "/b", "y")],
  ["transferQueueCommands.cancelJob", () => transferQueueCommands.cancelJob("tx-1-1")],
  ["searchCommands.searchText", () => searchCommands.searchText({ rootPath: "/a", query: "q", includePatterns: "*.ts", excludePatterns: "x", regex: false })],
  ["watchCommands.start", () => watchCommands.start("/a", "w")],
  ["watchCommands.stop", () => watchCommands.stop("w")],
);

// Commands whose table entry lists no arguments although they read some.
const UNLISTED_ARGS = new Set(["s3_test_connection"]);

const MODULES = {
  localFileCommands,
  sftpCommands,
  ftpCommands,
  s3Commands,
  transferQueueCommands,
  searchCommands,
  watchCommands,
  accountCommands,
  appCommands,
  auditCommands,
  configCommands,
  dbCommands,
  gitCommands,
  mcpCommands,
  notesCommands,
  sshCommands,
  terminalCommands,
  themeCommands,
  tunnelCommands,
  vaultCommands,
};
// Wrappers that only listen to events.
const LISTENERS = new Set([
  "terminalCommands.listen",
  "tunnelCommands.listenStatus",
  "appCommands.listenUpdaterProgress",
  "appCommands.listenMenu",
  "transferQueueCommands.listen",
  "watchCommands.listen",
  "watchCommands.listenDrops",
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
    expect(table.get("git_diff")).toEqual([
      { key: "repoRoot", optional: false },
      { key: "path", optional: true },
      { key: "staged", optional: false },
      { key: "workspaceEnv", optional: true },
    ]);
  });

  it("has a call below for every wrapper", () => {
    const named = Object.entries(MODULES).flatMap(([m, o]) => Object.keys(o).map((k) => `${m}.${k}`));
    const covered = new Set([...CALLS.map(([n]) => n.split(" ")[0]), ...LISTENERS]);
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
    if (!spec || UNLISTED_ARGS.has(cmd)) return;
    const known = new Set(spec.map((a) => a.key));
    expect(Object.keys(args).filter((k) => !known.has(k))).toEqual([]);
    expect(spec.filter((a) => !a.optional && !(a.key in args)).map((a) => a.key)).toEqual([]);
  });

  it("reads argument lists built by helpers", () => {
    expect(table.get("s3_upload_file")?.map((a) => a.key)).toEqual([
      "endpoint",
      "region",
      "accessKey",
      "secretKey",
      "bucket",
      "localPath",
      "remoteDestDir",
      "destName",
    ]);
    expect(table.get("transfer_enqueue_s3_download")?.map((a) => a.key)).toContain("localDest");
  });

  it("leaves optional arguments out when they are not given", async () => {
    const calls = record();
    await notesCommands.rename("a/b.md", "c");
    await auditCommands.read();
    expect(calls.map((c) => c.args)).toEqual([{ oldPath: "a/b.md", newName: "c" }, {}]);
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

describe("file events", () => {
  function fakeEvents() {
    const handlers = new Map<string, (raw: unknown) => void>();
    setBridgeBackend({
      invoke: async () => null,
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    });
    return handlers;
  }

  it("passes on queue events of the right shape only", async () => {
    const handlers = fakeEvents();
    const seen: string[] = [];
    const stop = await transferQueueCommands.listen((e) => seen.push(`${e.jobId} ${e.status}`));
    for (const payload of [
      null,
      { jobId: "tx-1", status: "unknown", progress: 0 },
      { jobId: "tx-1", status: "copying", progress: "5" },
      { jobId: "tx-1", status: "copying", progress: 5, message: null, resultPath: null },
    ]) {
      handlers.get("transfer-queue-event")?.(payload);
    }
    expect(seen).toEqual(["tx-1 copying"]);
    stop();
    expect(handlers.size).toBe(0);
  });

  it("passes on file drops with paths and a position only", async () => {
    const handlers = fakeEvents();
    const seen: string[] = [];
    await watchCommands.listenDrops({
      enter: (p) => seen.push(`enter ${p.join(",")}`),
      over: (pos) => seen.push(`over ${pos.x},${pos.y}`),
      drop: (p, pos) => seen.push(`drop ${p.join(",")} at ${pos.x},${pos.y}`),
      leave: () => seen.push("leave"),
    });
    for (const [event, payload] of [
      ["vashel://drag-enter", { paths: ["/a"] }],
      ["vashel://drag-enter", { paths: ["/a"], position: { x: 1, y: 2 } }],
      ["vashel://drag-over", { position: { x: "3" } }],
      ["vashel://drag-over", { position: { x: 3, y: 4 } }],
      ["vashel://drag-drop", { paths: [7], position: { x: 5, y: 6 } }],
      ["vashel://drag-drop", { paths: ["/a", "/b"], position: { x: 5, y: 6 } }],
      ["vashel://drag-leave", null],
    ] as const) {
      handlers.get(event)?.(payload);
    }
    expect(seen).toEqual(["enter /a", "over 3,4", "drop /a,/b at 5,6", "leave"]);
  });
});
