import { afterEach, describe, expect, it, vi } from "vitest";
import { hideSplash } from "./splash";

function page() {
  const classes = new Set<string>();
  let present = true;
  const splash = {
    classList: { add: (c: string) => classes.add(c), contains: (c: string) => classes.has(c) },
    remove: () => (present = false),
  };
  const doc = { getElementById: (id: string) => (id === "splash" && present ? splash : null) } as unknown as Document;
  return { doc, classes, present: () => present };
}

describe("hideSplash", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    // A page start: the splash fades and goes 400 ms later; a terminal start: it goes at once.
    ["fade", true],
    ["at once", false],
  ] as const)("%s", (how, fades) => {
    vi.useFakeTimers();
    const p = page();
    hideSplash(p.doc, how);
    expect(p.classes.has("fade-out")).toBe(fades);
    expect(p.present()).toBe(fades);
    vi.advanceTimersByTime(400);
    expect(p.present()).toBe(false);
    hideSplash(p.doc, how);
  });
});
