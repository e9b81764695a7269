// The native application menu behind the title bar's menu button. Its New Tab, New Connection
// and Quit items carry the ids that the native side turns into the menu events; the page's
// own items (the pages) come back through the menu's handler.

import { callback, invoke } from "../bridge";

export const MENU_EVENT_IDS = { newTab: "new_tab", newConnection: "new_connection", quit: "custom_quit" } as const;

const EVENT_IDS = new Set<string>(Object.values(MENU_EVENT_IDS));
const PAGE_PREFIX = "page:";

export type AppMenuEntry = { id: string; text: string } | "separator";

export function appMenuEntries(pages: Array<{ id: string; title: string }>): AppMenuEntry[] {
  return [
    { id: MENU_EVENT_IDS.newTab, text: "New Tab" },
    { id: MENU_EVENT_IDS.newConnection, text: "New Connection" },
    "separator",
    ...pages.map((p) => ({ id: PAGE_PREFIX + p.id, text: p.title })),
    "separator",
    { id: MENU_EVENT_IDS.quit, text: "Quit" },
  ];
}

// What the page does for an activated item: the event items act through their events only.
export function menuItemPage(id: string): string | null {
  if (EVENT_IDS.has(id) || !id.startsWith(PAGE_PREFIX)) return null;
  return id.slice(PAGE_PREFIX.length);
}

type ItemRef = [number, string];

async function newItem(kind: string, options: Record<string, unknown>, handler?: number): Promise<ItemRef> {
  const args: Record<string, unknown> = { kind, options };
  if (handler !== undefined) args.handler = handler;
  const [rid] = await invoke<[number, string]>("plugin:menu|new", args);
  return [rid, kind];
}

// Builds the menu once; answers its resource id.
export async function buildAppMenu(entries: AppMenuEntry[], onItem: (id: string) => void): Promise<number> {
  const handler = callback((payload) => {
    if (typeof payload === "string") onItem(payload);
  });
  const items: ItemRef[] = [];
  for (const entry of entries) {
    items.push(
      entry === "separator"
        ? await newItem("Predefined", { item: "Separator" })
        : await newItem("MenuItem", { id: entry.id, text: entry.text }, handler),
    );
  }
  const [menu] = await newItem("Menu", { items });
  return menu;
}

// Opens the menu at a point of the page (CSS pixels), or at the pointer.
export const popupAppMenu = (rid: number, at: { x: number; y: number } | null) =>
  invoke<void>("plugin:menu|popup", { rid, kind: "Menu", window: "main", at });
