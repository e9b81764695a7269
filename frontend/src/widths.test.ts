import { describe, expect, it } from "vitest";
import type { ITerminalAddon } from "@xterm/xterm";
import { applyUnicode11Widths } from "./widths";

interface Provider {
  version: string;
  wcwidth(codepoint: number): number;
}

// Enough of a terminal for the addon: it registers its width provider.
function fakeTerminal() {
  const providers: Provider[] = [];
  const term = {
    unicode: { activeVersion: "6", register: (p: Provider) => providers.push(p) },
    loadAddon(addon: ITerminalAddon) {
      (addon as unknown as { activate(t: unknown): void }).activate(term);
    },
  };
  return { term, providers };
}

describe("applyUnicode11Widths", () => {
  const { term, providers } = fakeTerminal();
  applyUnicode11Widths(term);
  const active = providers.find((p) => p.version === term.unicode.activeVersion);

  it("makes Unicode 11 widths the active ones", () => {
    expect(term.unicode.activeVersion).toBe("11");
    expect(active).toBeDefined();
  });

  it.each([
    ["a Latin letter", "a", 1],
    ["a combining accent", "\u0301", 0],
    ["a CJK ideograph", "\u4e2d", 2],
    ["a face emoji", "\u{1F600}", 2],
    ["a thumbs-up emoji", "\u{1F44D}", 2],
    ["the rocket added in Unicode 6", "\u{1F680}", 2],
    ["an emoji of Unicode 11", "\u{1F9B0}", 2],
  ])("counts %s as %d cells", (_what, text, width) => {
    expect(active!.wcwidth(text.codePointAt(0)!)).toBe(width);
  });
});
