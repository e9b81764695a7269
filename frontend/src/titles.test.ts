import { describe, expect, it } from "vitest";
import { cleanTitle, shellLabel, tabTitle, windowTitle } from "./titles";

describe("title rules", () => {
  it.each<[string | null, string]>([
    [null, "Vashel"],
    ["top", "top - Vashel"],
    ["  ~/src  ", "~/src - Vashel"],
    ["", "Vashel"],
    ["\u0007\u001b", "Vashel"],
  ])("window title for tab %j is %j", (tab, expected) => {
    expect(windowTitle(tab)).toBe(expected);
  });

  it.each<[string, string | null, string]>([
    ["bash", null, "bash"],
    ["bash", "", "bash"],
    ["bash", "vim notes.md", "vim notes.md"],
    ["prod", "   ", "prod"],
    ["", null, "Vashel"],
  ])("tab %j with shell title %j shows %j", (name, shell, expected) => {
    expect(tabTitle(name, shell)).toBe(expected);
  });

  it("drops control characters and bounds the length", () => {
    expect(cleanTitle("a\u001b[31mb\tc\nd")).toBe("a [31mb c d");
    const long = cleanTitle("x".repeat(500));
    expect(long.length).toBe(80);
    expect(long.endsWith("…")).toBe(true);
  });

  it("labels shells by their file name", () => {
    expect(shellLabel("/usr/bin/zsh")).toBe("zsh");
    expect(shellLabel("/bin/bash")).toBe("bash");
  });
});
