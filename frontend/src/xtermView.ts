// A terminal view as every terminal of the page starts: the look's options, the fit add-on,
// Unicode 11 widths, opened in its host element.

import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import type { TerminalLook } from "./look";
import { applyUnicode11Widths } from "./widths";

export function openXterm(look: TerminalLook, host: HTMLElement, size?: { cols: number; rows: number }): { term: Terminal; fit: FitAddon } {
  const term = new Terminal({
    ...size,
    fontFamily: look.fontFamily,
    fontSize: look.fontSize,
    cursorStyle: look.cursorStyle,
    cursorBlink: true,
    scrollback: look.scrollback,
    theme: look.theme,
    allowProposedApi: true,
    macOptionIsMeta: true,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  applyUnicode11Widths(term);
  term.open(host);
  return { term, fit };
}
