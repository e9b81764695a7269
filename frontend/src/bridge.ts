// The one place that talks to the native side. The window injects a bridge object into our own
// pages; everything else in the page goes through invoke/listen/windowControls below, so the
// globals stay in this file and tests can install a fake backend.

export type Unlisten = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

export interface BridgeBackend {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (raw: unknown) => void): Promise<Unlisten> | Unlisten;
  // Registers a handler the native side calls by id with one payload (a menu item's action).
  callback?(handler: (payload: unknown) => void): number;
  // The display's GL implementation as the window knows it, when it does.
  glRenderer?: string | null;
}

let backend: BridgeBackend | null = null;

// Names under which the window layer may publish its bridge object.
const GLOBAL_NAMES = ["__VASHEL__", "__VASHEL_BRIDGE__", "vashel"];

function findInjected(): BridgeBackend | null {
  const scope = globalThis as Record<string, unknown>;
  for (const name of GLOBAL_NAMES) {
    const candidate = scope[name] as Partial<BridgeBackend> | undefined;
    if (candidate && typeof candidate.invoke === "function" && typeof candidate.listen === "function") {
      return candidate as BridgeBackend;
    }
  }
  return null;
}

export function setBridgeBackend(next: BridgeBackend | null): void {
  backend = next;
}

export function bridgeAvailable(): boolean {
  return (backend ?? findInjected()) !== null;
}

function currentBackend(): BridgeBackend {
  const found = backend ?? findInjected();
  if (!found) throw new Error("the native bridge is not available");
  return found;
}

export function nativeGlRenderer(): string | null {
  const name = (backend ?? findInjected())?.glRenderer;
  return typeof name === "string" && name ? name : null;
}

// Every failure of a command reaches the user as the system's own text.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let b: BridgeBackend;
  try {
    b = currentBackend();
  } catch (e) {
    throw errorText(e);
  }
  try {
    return (await b.invoke(cmd, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

// The bridge may hand the handler either the payload itself or an event record
// {event, payload}; handlers here always get the payload.
function payloadOf(event: string, raw: unknown): unknown {
  if (raw && typeof raw === "object" && !Array.isArray(raw)) {
    const record = raw as Record<string, unknown>;
    if (record.event === event && "payload" in record) return record.payload;
  }
  return raw;
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const b = currentBackend();
  let active = true;
  const stop = await b.listen(event, (raw) => {
    if (active) handler(payloadOf(event, raw) as T);
  });
  return () => {
    if (!active) return;
    active = false;
    stop();
  };
}

// Listens to several events and answers one function that stops them all. A failed
// registration stops the ones made so far.
export async function listenAll(entries: Array<[string, EventHandler<any>]>): Promise<Unlisten> {
  const stops: Unlisten[] = [];
  try {
    for (const [event, handler] of entries) stops.push(await listen(event, handler));
  } catch (e) {
    stops.forEach((s) => s());
    throw e;
  }
  return () => stops.forEach((s) => s());
}

// The id under which the native side calls `handler` (for example with an activated menu item's
// id), for commands that take a handler.
export function callback(handler: (payload: unknown) => void): number {
  const b = currentBackend();
  if (typeof b.callback !== "function") throw "the native bridge cannot call the page back";
  return b.callback(handler);
}

export type ResizeDirection = "North" | "South" | "East" | "West" | "NorthEast" | "NorthWest" | "SouthEast" | "SouthWest";

function windowCommand(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return invoke(`plugin:window|${name}`, { label: "main", ...args });
}

export const windowControls = {
  minimize: () => windowCommand("minimize"),
  maximize: () => windowCommand("maximize"),
  unmaximize: () => windowCommand("unmaximize"),
  close: () => windowCommand("close"),
  startDragging: () => windowCommand("start_dragging"),
  startResizeDragging: (direction: ResizeDirection) => windowCommand("start_resize_dragging", { value: direction }),
  setTitle: (title: string) => windowCommand("set_title", { value: title }),
  setDecorations: (on: boolean) => windowCommand("set_decorations", { value: on }),
  isMaximized: async () => Boolean(await windowCommand("is_maximized")),
};
