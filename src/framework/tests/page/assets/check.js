// Drives the bridge from the page and reports every outcome through test_report.
const v = window.__VASHEL__;
const report = (name, value) => v.invoke("test_report", { name: name, value: value === undefined ? null : value });
const outcome = (promise) => promise.then((ok) => ({ ok: ok }), (err) => ({ err: err }));

for (const kind of ["enter", "over", "drop", "leave"]) {
  v.listen("vashel://drag-" + kind, (e) => {
    if (kind !== "over") report("drag_" + kind, e.payload);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// While an FTP download trickles: typed keys still reach a terminal and come back as its echo,
// and the configuration still answers; a disconnect then ends the download.
async function stallCheck(setup) {
  await v.invoke("plugin:window|set_title", { value: "Stall Check" });
  const id = "stall-terminal";
  let echoed = "";
  await v.listen("terminal-output:" + id, (e) => { echoed += String(e.payload); });
  await v.invoke("terminal_create", { sessionId: id, cols: 80, rows: 24 });
  await v.invoke("ftp_connect", {
    ftpId: "stall", host: setup.host, port: setup.port, username: setup.user, password: setup.password,
  });
  let finished = false;
  const download = outcome(v.invoke("ftp_download_file", {
    ftpId: "stall", remotePath: setup.remotePath, localDestDir: setup.localDir,
  })).finally(() => { finished = true; });
  await sleep(1000);
  document.addEventListener("keydown", (e) => {
    if (e.key.length === 1) v.invoke("terminal_input", { sessionId: id, data: e.key });
  });
  await report("stall_typing", { downloading: !finished });
  const deadline = performance.now() + 30000;
  while (!echoed.includes(setup.word) && performance.now() < deadline) await sleep(50);
  const asked = performance.now();
  const config = await outcome(v.invoke("config_load"));
  await report("stall_result", {
    echoed: echoed.includes(setup.word),
    configOk: "ok" in config,
    configMs: performance.now() - asked,
    downloading: !finished,
  });
  const disconnecting = performance.now();
  await v.invoke("ftp_disconnect", { ftpId: "stall" });
  const disconnectMs = performance.now() - disconnecting;
  await report("stall_end", { disconnectMs: disconnectMs, download: await download });
  await v.invoke("terminal_close", { sessionId: id });
  await report("done", true);
}

async function run() {
  // Only a reload that went through brings the page back with this mark.
  if (sessionStorage.getItem("vashel-reload-tried")) {
    await report("reload", "reloaded");
    await report("done", true);
    return;
  }
  await report("loaded", location.href);
  await report("exe", await outcome(v.invoke("get_executable_path")));
  const burst = await Promise.all(Array.from({ length: 3000 }, () => v.invoke("updater_supported")));
  await report("burst", burst.length);
  await report("missing_arg", await outcome(v.invoke("set_menu_enabled", {})));
  await report("not_found", await outcome(v.invoke("no_such_command")));
  const forged = await window.webkit.messageHandlers.vashel.postMessage({
    key: "00000000000000000000",
    cmd: "test_report",
    args: { name: "forged", value: 1 },
  });
  await report("wrong_key", JSON.parse(forged));
  const keyless = await window.webkit.messageHandlers.vashel.postMessage({ cmd: "test_report", args: { name: "forged" } });
  await report("no_key", JSON.parse(keyless));
  await report("exit", await outcome(v.invoke("plugin:process|exit", { code: 3 })));
  await report("open_path", await outcome(v.invoke("plugin:opener|open_path", { path: "/" })));
  await report("open_file_url", await outcome(v.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" })));
  await report("is_maximized", await outcome(v.invoke("plugin:window|is_maximized")));
  await v.invoke("plugin:window|unmaximize");
  await new Promise((r) => setTimeout(r, 700));
  await report("unmaximized", {
    maximized: await v.invoke("plugin:window|is_maximized"),
    size: await v.invoke("plugin:window|inner_size"),
  });
  await v.invoke("plugin:window|maximize");
  await report("set_title", await outcome(v.invoke("plugin:window|set_title", { value: "Bridge Check" })));

  const texts = [];
  await v.listen("test-event-text", (e) => texts.push(e.payload));
  const received = new Promise((resolve) => {
    v.listen("test-event", (e) => resolve(e.payload));
  });
  // Listen resolves after registration; give it a turn before the emit.
  await new Promise((r) => setTimeout(r, 50));
  await v.invoke("test_emit", { name: "test-event", payload: { n: 42, text: "héllo\u2028" } });
  await report("event", await received);
  await report("texts", texts);

  await report("clipboard", await outcome(v.invoke("clipboard_write", { text: "vashel-clipboard-check" })));

  const frameReply = new Promise((resolve) => {
    window.addEventListener("message", (e) => { if (e.data && e.data.frame) resolve(e.data.frame); });
  });
  const frame = document.createElement("iframe");
  frame.src = "/frame.html";
  document.body.append(frame);
  await report("frame", await frameReply);

  const foreign = document.createElement("iframe");
  document.body.append(foreign);
  foreign.src = "https://example.invalid/";
  await new Promise((r) => setTimeout(r, 1500));
  let where;
  try { where = foreign.contentWindow.location.href; } catch (e) { where = "cross-origin: " + e; }
  await report("foreign_frame", where);

  sessionStorage.setItem("vashel-reload-tried", "1");
  location.reload();
  await new Promise((r) => setTimeout(r, 1500));
  await report("reload", "refused");

  await report("done", true);
}

// The plugin check (its menus and tray stay apart) and the stall check run in windows of their own.
v.invoke("test_mode")
  .then((mode) => {
    if (mode === "plugins") return import("./plugins.js");
    if (mode === "stall") return v.invoke("test_config").then(stallCheck);
    return run();
  })
  .catch((e) => report("failure", String(e)));
