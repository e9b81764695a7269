import { afterEach, describe, expect, it } from "vitest";
import { setBridgeBackend } from "../bridge";
import { appMenuEntries, buildAppMenu, menuItemPage } from "./menu";

afterEach(() => setBridgeBackend(null));

describe("the application menu", () => {
  const pages = [
    { id: "home", title: "Connections" },
    { id: "files", title: "Files" },
  ];

  it("lists New Tab, New Connection, the pages and Quit with the ids the native side knows", () => {
    expect(appMenuEntries(pages)).toEqual([
      { id: "new_tab", text: "New Tab" },
      { id: "new_connection", text: "New Connection" },
      "separator",
      { id: "page:home", text: "Connections" },
      { id: "page:files", text: "Files" },
      "separator",
      { id: "custom_quit", text: "Quit" },
    ]);
  });

  it.each<[string, string | null]>([
    ["page:files", "files"],
    ["page:home", "home"],
    // These act through their menu events, never twice.
    ["new_tab", null],
    ["new_connection", null],
    ["custom_quit", null],
    ["something", null],
  ])("item %s opens page %s", (id, page) => {
    expect(menuItemPage(id)).toBe(page);
  });

  it("builds native items with the page's handler and hands activated ids to it", async () => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    const handlers = new Map<number, (payload: unknown) => void>();
    let rid = 10;
    setBridgeBackend({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        rid += 1;
        return [rid, "x"];
      },
      listen: () => () => undefined,
      callback: (fn) => {
        handlers.set(7, fn);
        return 7;
      },
    });
    const seen: string[] = [];
    const menu = await buildAppMenu(appMenuEntries(pages).slice(0, 3), (id) => seen.push(id));
    expect(menu).toBe(14);
    expect(calls.map(([, a]) => a)).toEqual([
      { kind: "MenuItem", options: { id: "new_tab", text: "New Tab" }, handler: 7 },
      { kind: "MenuItem", options: { id: "new_connection", text: "New Connection" }, handler: 7 },
      { kind: "Predefined", options: { item: "Separator" } },
      { kind: "Menu", options: { items: [[11, "MenuItem"], [12, "MenuItem"], [13, "Predefined"]] } },
    ]);
    handlers.get(7)?.("page:files");
    handlers.get(7)?.(42);
    expect(seen).toEqual(["page:files"]);
  });
});
