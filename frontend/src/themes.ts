// Built-in and custom colour themes. A theme colours the page (CSS variables) and the
// terminals; applying one also stores the splash colours for the next start.

import type { ITheme } from "@xterm/xterm";

export interface ThemeColors {
  bg: string;
  surface: string;
  text: string;
  muted: string;
  accent: string;
  line: string;
  danger: string;
}

export interface Theme {
  id: string;
  name: string;
  colorScheme: "dark" | "light";
  colors: ThemeColors;
  terminal: ITheme;
}

export const SPLASH_COLORS_KEY = "vashel-splash-colors";

export const BUILTIN_THEMES: Theme[] = [
  {
    id: "vashel-dark",
    name: "Dark",
    colorScheme: "dark",
    colors: {
      bg: "#101010",
      surface: "#18191b",
      text: "#eaedf5",
      muted: "#8b8f99",
      accent: "#eeeeee",
      line: "#212224",
      danger: "#ff6b6b",
    },
    terminal: {
      background: "#101010",
      foreground: "#eaedf5",
      cursor: "#eeeeee",
      selectionBackground: "#3a3d44",
      black: "#1d1f21",
      red: "#e06c75",
      green: "#98c379",
      yellow: "#e5c07b",
      blue: "#61afef",
      magenta: "#c678dd",
      cyan: "#56b6c2",
      white: "#dcdfe4",
      brightBlack: "#5c6370",
      brightRed: "#ff7b86",
      brightGreen: "#b5e890",
      brightYellow: "#ffd68a",
      brightBlue: "#7cc4ff",
      brightMagenta: "#de9af0",
      brightCyan: "#6fd3df",
      brightWhite: "#ffffff",
    },
  },
  {
    id: "vashel-light",
    name: "Light",
    colorScheme: "light",
    colors: {
      bg: "#fafafa",
      surface: "#ffffff",
      text: "#1f2328",
      muted: "#656d76",
      accent: "#0969da",
      line: "#d8dee4",
      danger: "#cf222e",
    },
    terminal: {
      background: "#fafafa",
      foreground: "#1f2328",
      cursor: "#0969da",
      selectionBackground: "#b6d6fb",
      black: "#24292f",
      red: "#cf222e",
      green: "#116329",
      yellow: "#7d4e00",
      blue: "#0969da",
      magenta: "#8250df",
      cyan: "#1b7c83",
      white: "#6e7781",
      brightBlack: "#57606a",
      brightRed: "#a40e26",
      brightGreen: "#1a7f37",
      brightYellow: "#633c01",
      brightBlue: "#218bff",
      brightMagenta: "#a475f9",
      brightCyan: "#3192aa",
      brightWhite: "#8c959f",
    },
  },
];

export const DEFAULT_THEME_ID = BUILTIN_THEMES[0].id;

const HEX = /^#[0-9a-fA-F]{6}$/;

// Custom themes come back from disk as any JSON; only well-formed ones are offered.
export function parseCustomTheme(value: unknown): Theme | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || typeof v.name !== "string") return null;
  const colors = v.colors as Record<string, unknown> | undefined;
  if (!colors || typeof colors !== "object") return null;
  const base = v.colorScheme === "light" ? BUILTIN_THEMES[1] : BUILTIN_THEMES[0];
  const merged = { ...base.colors } as Record<string, string>;
  for (const key of Object.keys(merged)) {
    const c = colors[key];
    if (typeof c === "string" && HEX.test(c)) merged[key] = c;
  }
  const terminal =
    v.terminal && typeof v.terminal === "object" && !Array.isArray(v.terminal)
      ? { ...base.terminal, ...(v.terminal as ITheme) }
      : { ...base.terminal, background: merged.bg, foreground: merged.text, cursor: merged.accent };
  return {
    id: v.id,
    name: v.name,
    colorScheme: base.colorScheme,
    colors: merged as unknown as ThemeColors,
    terminal,
  };
}

// A new custom theme from a base and three chosen colours.
export function makeCustomTheme(id: string, name: string, base: Theme, pick: Pick<ThemeColors, "bg" | "text" | "accent">): Theme {
  const colors = { ...base.colors, ...pick };
  return {
    id,
    name,
    colorScheme: base.colorScheme,
    colors,
    terminal: { ...base.terminal, background: colors.bg, foreground: colors.text, cursor: colors.accent },
  };
}

export function findTheme(themes: Theme[], id: string | null | undefined): Theme {
  return themes.find((t) => t.id === id) ?? BUILTIN_THEMES[0];
}

export function splashColors(theme: Theme): { bg: string; accent: string; text: string; line: string } {
  return { bg: theme.colors.bg, accent: theme.colors.accent, text: theme.colors.text, line: theme.colors.line };
}

export function applyTheme(theme: Theme, root: HTMLElement, storage: Storage | null): void {
  const c = theme.colors;
  const vars: Record<string, string> = {
    "--bg": c.bg,
    "--surface": c.surface,
    "--text": c.text,
    "--muted": c.muted,
    "--accent": c.accent,
    "--line": c.line,
    "--danger": c.danger,
  };
  for (const [k, v] of Object.entries(vars)) root.style.setProperty(k, v);
  root.style.colorScheme = theme.colorScheme;
  try {
    storage?.setItem(SPLASH_COLORS_KEY, JSON.stringify(splashColors(theme)));
  } catch {
    // Storage may be unavailable; the splash then keeps its built-in colours.
  }
}
