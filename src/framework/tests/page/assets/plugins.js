// Drives the menu, tray, image, path and web view plugins; the test reads the reports, works
// the native menus and the tray from outside and answers each "wait" when it has looked.
const v = window.__VASHEL__;
const report = (name, value) => v.invoke("test_report", { name: name, value: value === undefined ? null : value });
const outcome = (promise) => promise.then((ok) => ({ ok: ok }), (err) => ({ err: err }));
const wait = (name) => v.invoke("test_wait", { name: name });
const menu = (cmd, args) => v.invoke("plugin:menu|" + cmd, args);

function pngBytes(width, height) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext("2d");
  g.fillStyle = "#ff0000";
  g.fillRect(0, 0, width, height);
  return new Promise((resolve) => canvas.toBlob(resolve, "image/png"))
    .then((blob) => blob.arrayBuffer())
    .then((buffer) => Array.from(new Uint8Array(buffer)));
}

function solid(width, height, rgba) {
  const out = [];
  for (let i = 0; i < width * height; i++) out.push(...rgba);
  return out;
}

async function images(config) {
  const pixels = [255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4, 9, 9, 9, 9, 250, 7, 7, 7];
  const rid = await v.invoke("plugin:image|new", { rgba: pixels, width: 3, height: 2 });
  await report("image_size", await v.invoke("plugin:image|size", { rid: rid }));
  await report("image_rgba", await v.invoke("plugin:image|rgba", { rid: rid }));
  const png = await pngBytes(5, 4);
  const decoded = await v.invoke("plugin:image|from_bytes", { bytes: png });
  await report("png_size", await v.invoke("plugin:image|size", { rid: decoded }));
  await report("png_rgba_head", (await v.invoke("plugin:image|rgba", { rid: decoded })).slice(0, 4));
  const fromPath = await v.invoke("plugin:image|from_path", { path: config.png });
  await report("path_size", await v.invoke("plugin:image|size", { rid: fromPath }));
  await report("image_errors", {
    mismatch: await outcome(v.invoke("plugin:image|new", { rgba: [1, 2, 3], width: 1, height: 1 })),
    wrong_type: await outcome(v.invoke("plugin:image|new", { rgba: "red", width: 1, height: 1 })),
    not_image: await outcome(v.invoke("plugin:image|from_bytes", { bytes: [1, 2, 3, 4, 5, 6, 7, 8] })),
    truncated: await outcome(v.invoke("plugin:image|from_bytes", { bytes: png.slice(0, Math.floor(png.length / 2)) })),
    not_image_file: await outcome(v.invoke("plugin:image|from_path", { path: config.notImage })),
  });
  await report("image_close", {
    close: await outcome(v.invoke("plugin:resources|close", { rid: rid })),
    after: await outcome(v.invoke("plugin:image|size", { rid: rid })),
    again: await outcome(v.invoke("plugin:resources|close", { rid: rid })),
  });
}

async function directories() {
  const out = {};
  for (let n = 0; n <= 24; n++) out[n] = await outcome(v.invoke("plugin:path|resolve_directory", { directory: n }));
  out.joined = await outcome(v.invoke("plugin:path|resolve_directory", { directory: 14, path: "notes/a.md" }));
  out.absolute = await outcome(v.invoke("plugin:path|resolve_directory", { directory: 14, path: "/etc" }));
  out.wrong_type = await outcome(v.invoke("plugin:path|resolve_directory", { directory: "Home" }));
  await report("directories", out);
}

async function menus() {
  const handler = v.callback((id) => report("handler", id));
  for (const event of ["app-quit-requested", "menu-new-tab", "menu-new-connection"]) {
    await v.listen(event, () => report("event", event));
  }
  const make = (kind, options) => menu("new", { kind: kind, options: options, handler: handler });
  const [newTab] = await make("MenuItem", { id: "new_tab", text: "New Tab" });
  const [newConnection] = await make("MenuItem", { id: "new_connection", text: "New Connection" });
  const [quit] = await make("MenuItem", { id: "custom_quit", text: "Quit" });
  const [files] = await make("MenuItem", { id: "files", text: "Files" });
  const [wrap] = await make("Check", { id: "wrap", text: "Wrap lines", checked: false });
  const [off] = await make("MenuItem", { id: "off", text: "Disabled", enabled: false });
  const [separator] = await make("Predefined", { item: "Separator" });
  const [more] = await make("Submenu", { id: "more", text: "More", items: [[off, "MenuItem"]] });
  const [main, mainId] = await make("Menu", {
    items: [[newTab, "MenuItem"], [newConnection, "MenuItem"], [quit, "MenuItem"], [files, "MenuItem"], [wrap, "Check"]],
  });
  await menu("append", { rid: main, kind: "Menu", items: [[separator, "Predefined"], [more, "Submenu"]] });
  await report("menu_items", await menu("items", { rid: main, kind: "Menu" }));
  await report("menu_get", {
    nested: await menu("get", { rid: main, kind: "Menu", id: "off" }),
    missing: await menu("get", { rid: main, kind: "Menu", id: "nothing" }),
    id: mainId,
  });

  // Round trips of the item state.
  const trips = {};
  trips.checked0 = await menu("is_checked", { rid: wrap, kind: "Check" });
  await menu("set_checked", { rid: wrap, kind: "Check", checked: true });
  trips.checked1 = await menu("is_checked", { rid: wrap, kind: "Check" });
  await menu("set_checked", { rid: wrap, kind: "Check", checked: false });
  trips.enabled0 = await menu("is_enabled", { rid: off, kind: "MenuItem" });
  await menu("set_enabled", { rid: off, kind: "MenuItem", enabled: true });
  trips.enabled1 = await menu("is_enabled", { rid: off, kind: "MenuItem" });
  await menu("set_text", { rid: files, kind: "MenuItem", text: "Files…" });
  trips.text = await menu("text", { rid: files, kind: "MenuItem" });
  trips.wrong_type = await outcome(menu("set_checked", { rid: wrap, kind: "Check", checked: "yes" }));
  trips.wrong_kind = await outcome(menu("is_checked", { rid: wrap, kind: "MenuItem" }));
  trips.no_check = await outcome(menu("is_checked", { rid: files, kind: "MenuItem" }));
  trips.unknown_kind = await outcome(menu("text", { rid: files, kind: "Button" }));
  trips.bad_accel = await outcome(menu("set_accelerator", { rid: files, kind: "MenuItem", accelerator: "Ctrl+Nope" }));
  trips.cycle = await outcome(menu("append", { rid: more, kind: "Submenu", items: [[more, "Submenu"]] }));
  trips.nsapp = [
    await outcome(menu("set_as_windows_menu_for_nsapp", { rid: more, kind: "Submenu" })),
    await outcome(menu("set_as_help_menu_for_nsapp", { rid: more, kind: "Submenu" })),
  ];
  const picture = await v.invoke("plugin:image|new", { rgba: solid(2, 2, [9, 9, 9, 255]), width: 2, height: 2 });
  const [icon] = await make("Icon", { id: "pic", text: "Picture", icon: picture });
  trips.icon = [
    await outcome(menu("set_icon", { rid: icon, kind: "Icon", icon: picture })),
    await outcome(menu("set_icon", { rid: icon, kind: "Icon", icon: null })),
    await outcome(menu("set_icon", { rid: icon, kind: "Icon", icon: "picture" })),
  ];
  const [scratch] = await make("MenuItem", { id: "scratch", text: "Scratch" });
  await menu("insert", { rid: more, kind: "Submenu", items: [[scratch, "MenuItem"]], position: 0 });
  trips.inserted = await menu("items", { rid: more, kind: "Submenu" });
  trips.removed_at = await menu("remove_at", { rid: more, kind: "Submenu", position: 0 });
  trips.past_end = await outcome(menu("insert", { rid: more, kind: "Submenu", items: [[scratch, "MenuItem"]], position: 5 }));
  await report("menu_trips", trips);

  // Each item is chosen in a real popup by the test; the check item flips.
  for (const step of ["new_tab", "new_connection", "custom_quit", "files", "wrap"]) {
    await menu("popup", { rid: main, kind: "Menu", window: "main", at: { x: 120, y: 140 } });
    await report("popped", step);
    await wait(step);
  }
  await report("wrap_after_click", await menu("is_checked", { rid: wrap, kind: "Check" }));
  // At the pointer, and dismissed without a choice.
  await menu("popup", { rid: main, kind: "Menu", window: "main", at: null });
  await report("popped_at_pointer", true);
  await wait("dismissed");

  // The window menu: its accelerators are the window's.
  const [accelItem] = await make("MenuItem", { id: "accel_item", text: "Accelerated", accelerator: "Ctrl+Shift+F7" });
  const [tools] = await make("Submenu", { text: "&Tools", items: [[accelItem, "MenuItem"]] });
  const [bar] = await make("Menu", { items: [[tools, "Submenu"]] });
  const previous = await menu("set_as_window_menu", { rid: bar, window: "main" });
  await report("menubar", previous);
  await wait("accelerator");
  await menu("set_accelerator", { rid: accelItem, kind: "MenuItem", accelerator: null });
  await report("accelerator_cleared", true);
  await wait("accelerator_cleared");
  const [defaults] = await menu("create_default", {});
  const replaced = await menu("set_as_app_menu", { rid: defaults });
  await report("default_menu", {
    replaced: replaced,
    titles: await Promise.all(
      (await menu("items", { rid: defaults, kind: "Menu" })).map(([rid]) => menu("text", { rid: rid, kind: "Submenu" })),
    ),
  });
  return main;
}

async function tray(config, main) {
  const first = await v.invoke("plugin:image|new", { rgba: solid(16, 16, [0, 128, 255, 255]), width: 16, height: 16 });
  const second = await v.invoke("plugin:image|new", { rgba: solid(8, 8, [255, 255, 0, 255]), width: 8, height: 8 });
  const tray = (cmd, args) => v.invoke("plugin:tray|" + cmd, args);
  const [rid, id] = await tray("new", {
    options: { id: "test-tray", icon: first, menu: [main, "Menu"], tooltip: "first tip", title: "Vashel Tray" },
  });
  await report("tray", { rid: rid, id: id, byId: await tray("get_by_id", { id: "test-tray" }) });
  await wait("tray_created");
  await tray("set_temp_dir_path", { rid: rid, path: config.trayDir });
  await tray("set_icon", { rid: rid, icon: second });
  await tray("set_tooltip", { rid: rid, tooltip: "second tip" });
  await report("tray_changed", true);
  await wait("tray_changed");
  await tray("set_icon", { rid: rid, icon: null });
  await report("tray_default_icon", true);
  await wait("tray_default_icon");
  await tray("set_visible", { rid: rid, visible: false });
  await report("tray_hidden", true);
  await wait("tray_hidden");
  await report("tray_rest", {
    menu: await outcome(tray("set_menu", { rid: rid, menu: null })),
    title: await outcome(tray("set_title", { rid: rid, title: "Renamed" })),
    left: await outcome(tray("set_show_menu_on_left_click", { rid: rid, onLeft: false })),
    template: await outcome(tray("set_icon_as_template", { rid: rid, asTemplate: true })),
    templateIcon: await outcome(tray("set_icon_with_as_template", { rid: rid, icon: first, asTemplate: false })),
    wrong_type: await outcome(tray("set_visible", { rid: rid, visible: 1 })),
    removed: await tray("remove_by_id", { id: "test-tray" }),
    gone: await tray("get_by_id", { id: "test-tray" }),
    after: await outcome(tray("set_title", { rid: rid, title: "x" })),
  });
}

async function devtools() {
  await report("devtools_open", await outcome(v.invoke("plugin:webview|internal_toggle_devtools", { label: "main" })));
  await wait("devtools_open");
  await report("devtools_closed", await outcome(v.invoke("plugin:webview|internal_toggle_devtools", { label: "main" })));
  await wait("devtools_closed");
}

const ALL = {
  image: ["new", "from_bytes", "from_path", "rgba", "size"],
  menu: [
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text",
  ],
  tray: [
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
  ],
  path: ["resolve_directory"],
  webview: ["internal_toggle_devtools"],
};

// Every command answers something of its own, even to empty arguments.
async function everyCommand() {
  const out = {};
  for (const [plugin, commands] of Object.entries(ALL)) {
    for (const cmd of commands) {
      const args = plugin === "webview" ? { label: "other" } : {};
      out[plugin + "|" + cmd] = await outcome(v.invoke("plugin:" + plugin + "|" + cmd, args));
    }
  }
  await report("every_command", out);
}

async function runPlugins() {
  const config = await v.invoke("test_config");
  await images(config);
  await directories();
  const main = await menus();
  await tray(config, main);
  await devtools();
  await everyCommand();
  await report("done", true);
}

runPlugins().catch((e) => report("failure", typeof e === "string" ? e : String(e && e.stack ? e.stack : e)));
