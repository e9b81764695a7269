import { describe, expect, it } from "vitest";
import { cleanTitle, shellChoices, shellLabel, tabTitle, windowTitle } from "./titles";
import type { ShellProfile } from "./types";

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

describe("shellChoices", () => {
  const shell = (id: string, name: string, isDefault = false): ShellProfile => ({ id, name, is_default: isDefault });
  it("keeps one of a /bin and /usr/bin pair and names bare paths", () => {
    const listed = [
      shell("/bin/bash", "Bash (/bin/bash)", true),
      shell("/bin/sh", "/bin/sh (/bin/sh)"),
      shell("/usr/bin/bash", "Bash (/usr/bin/bash)"),
      shell("/usr/bin/sh", "/usr/bin/sh (/usr/bin/sh)"),
      shell("/usr/bin/zsh", "Zsh (/usr/bin/zsh)"),
    ];
    expect(shellChoices(listed).map((s) => s.name)).toEqual(["Bash (/bin/bash)", "sh (/bin/sh)", "Zsh (/usr/bin/zsh)"]);
  });

  it("keeps the default one of a pair", () => {
    const listed = [shell("/usr/bin/bash", "Bash (/usr/bin/bash)", true), shell("/bin/bash", "Bash (/bin/bash)")];
    expect(shellChoices(listed).map((s) => s.id)).toEqual(["/usr/bin/bash"]);
  });
});
