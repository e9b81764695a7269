// How terminal views look; plain data so that settings code needs no renderer.

import type { ITheme } from "@xterm/xterm";

export interface TerminalLook {
  fontFamily: string;
  fontSize: number;
  cursorStyle: "block" | "underline" | "bar";
  scrollback: number;
  audibleBell: boolean;
  webgl: boolean;
  theme: ITheme;
}

export const DEFAULT_FONT = '"DejaVu Sans Mono", "Liberation Mono", ui-monospace, monospace';

export function cursorStyleOf(value: string | null | undefined): TerminalLook["cursorStyle"] {
  return value === "underline" || value === "bar" ? value : "block";
}

