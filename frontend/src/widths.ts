// Character widths of the terminals: Unicode 11 (emoji and other wide characters take two
// cells), as the system's wcwidth counts them, so shells and editors place the cursor where
// the view draws it.

import type { ITerminalAddon } from "@xterm/xterm";
import { Unicode11Addon } from "@xterm/addon-unicode11";

export interface WidthTarget {
  loadAddon(addon: ITerminalAddon): void;
  unicode: { activeVersion: string };
}

export function applyUnicode11Widths(term: WidthTarget): void {
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = "11";
}
