// @vitest-environment jsdom
import { act, createElement, lazy, Suspense, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PageDef } from "../pages";
import { PageSlots, usePageShown } from "./PageSlots";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A page with work of its own (a counter and a text field) that says whether it is shown.
function Work(props: { name: string }) {
  const [count, setCount] = useState(0);
  const shown = usePageShown();
  return createElement(
    "div",
    { "data-page": props.name, "data-shown": String(shown) },
    createElement("button", { onClick: () => setCount(count + 1) }, `${props.name} ${count}`),
    createElement("input", { "aria-label": props.name }),
  );
}

let root: Root | null = null;
let host: HTMLDivElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

describe("page slots", () => {
  it("mounts a page when first shown, keeps its work while others are shown, and loads a lazy page only then", async () => {
    const load = vi.fn(async () => ({ default: () => createElement(Work, { name: "lazy" }) }));
    const Lazy = lazy(load);
    const page = (id: string, render: () => ReturnType<typeof createElement>): PageDef => ({ id, label: id, place: "start", windowTitle: null, render });
    const pages = [page("files", () => createElement(Work, { name: "files" })), page("notes", () => createElement(Suspense, { fallback: "Loading…" }, createElement(Lazy)))];
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    const show = async (active: string) => {
      await act(async () => root!.render(createElement(PageSlots<PageDef>, { pages, active, render: (p: PageDef) => p.render({} as never) })));
    };
    const slot = (name: string) => host!.querySelector(`[data-page="${name}"]`)?.closest(".page-slot") as HTMLElement | null;
    const button = (name: string) => host!.querySelector(`[data-page="${name}"] button`) as HTMLButtonElement;

    await show("files");
    expect(load).not.toHaveBeenCalled();
    await act(async () => button("files").click());
    const field = host.querySelector('input[aria-label="files"]') as HTMLInputElement;
    field.value = "typed";
    field.focus();

    // A terminal tab in front: the page stays, hidden, and knows it is not shown.
    await show("tab-1");
    expect(slot("files")?.hidden).toBe(true);
    expect(host.querySelector('[data-page="files"]')?.getAttribute("data-shown")).toBe("false");

    await show("notes");
    expect(load).toHaveBeenCalledTimes(1);
    expect(slot("lazy")?.hidden).toBe(false);

    // Back: the same field with its text and the counter, the keyboard where it was.
    await show("files");
    expect(slot("files")?.hidden).toBe(false);
    expect(slot("lazy")?.hidden).toBe(true);
    expect(button("files").textContent).toBe("files 1");
    expect(host.querySelector('input[aria-label="files"]')).toBe(field);
    expect(field.value).toBe("typed");
    expect(document.activeElement).toBe(field);
    await show("notes");
    expect(load).toHaveBeenCalledTimes(1);
  });
});
