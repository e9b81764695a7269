import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Autosaver, type SaveState } from "./autosave";

describe("autosave", () => {
  let saves: string[];
  let states: SaveState[];
  let results: Array<(ok: boolean) => void>;

  const make = (delay = 500) =>
    new Autosaver(
      "start",
      (text) =>
        new Promise<void>((resolve, reject) => {
          saves.push(text);
          results.push((ok) => (ok ? resolve() : reject("disk full")));
        }),
      (s) => states.push(s),
      delay,
    );

  beforeEach(() => {
    vi.useFakeTimers();
    saves = [];
    states = [];
    results = [];
  });
  afterEach(() => vi.useRealTimers());

  it("saves once, after the last of a burst of changes", async () => {
    const a = make();
    a.change("s1");
    await vi.advanceTimersByTimeAsync(300);
    a.change("s12");
    await vi.advanceTimersByTimeAsync(300);
    a.change("s123");
    expect(saves).toEqual([]);
    expect(a.state).toBe("pending");
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toEqual(["s123"]);
    expect(a.state).toBe("saving");
    results[0](true);
    await vi.advanceTimersByTimeAsync(0);
    expect(a.state).toBe("saved");
  });

  it("goes back to saved without a save when the text returns to what is stored", async () => {
    const a = make();
    a.change("x");
    a.change("start");
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves).toEqual([]);
    expect(a.state).toBe("saved");
  });

  it("saves a change made during a save after it, never two at once", async () => {
    const a = make();
    a.change("one");
    await vi.advanceTimersByTimeAsync(500);
    a.change("two");
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toEqual(["one"]);
    results[0](true);
    await vi.advanceTimersByTimeAsync(0);
    expect(saves).toEqual(["one", "two"]);
    results[1](true);
    await vi.advanceTimersByTimeAsync(0);
    expect(a.state).toBe("saved");
  });

  it("reports a failed save and tries again at the next change", async () => {
    const errors: Array<string | null> = [];
    const b = new Autosaver("", async (t) => {
      saves.push(t);
      if (t === "bad") throw "disk full";
    }, (_s, e) => errors.push(e));
    b.change("bad");
    await b.flush();
    expect(b.state).toBe("failed");
    expect(errors).toContain("disk full");
    b.change("good");
    await b.flush();
    expect(b.state).toBe("saved");
    expect(saves).toEqual(["bad", "good"]);
  });

  it("flush saves at once what the timer would save later", async () => {
    const a = make(10_000);
    a.change("now");
    const done = a.flush();
    expect(saves).toEqual(["now"]);
    results[0](true);
    await done;
    expect(a.state).toBe("saved");
    await vi.advanceTimersByTimeAsync(20_000);
    expect(saves).toEqual(["now"]);
  });
});
