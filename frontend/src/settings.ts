// Defaults and derived values of the settings the page applies itself.

import type { GeneralSettings, TerminalSettings, VashelConfig } from "./types";
import { cursorStyleOf, DEFAULT_FONT, type TerminalLook } from "./look";
import { BUILTIN_THEMES, type Theme } from "./themes";

export const DEFAULT_FONT_SIZE = 14;
export const DEFAULT_SCROLLBACK = 10000;
export const REMEMBER_VAULT_DAYS = 30;
// The start-up view that opens a local terminal.
export const STARTUP_TERMINAL = "terminal";

export function terminalSettingsOf(config: VashelConfig | null): TerminalSettings {
  // A document without the section means WebGL on (the native default).
  return config?.terminalSettings ?? { enableWebgl: true };
}

export function generalSettingsOf(config: VashelConfig | null): GeneralSettings {
  return {
    startupView: "home",
    confirmBeforeDisconnect: true,
    rememberVault: false,
    ...(config?.generalSettings ?? {}),
  };
}

export function terminalLook(config: VashelConfig | null, theme: Theme): TerminalLook {
  const t = terminalSettingsOf(config);
  const size = t.fontSize && t.fontSize >= 6 && t.fontSize <= 72 ? t.fontSize : DEFAULT_FONT_SIZE;
  const scrollback =
    t.scrollbackLines !== undefined && t.scrollbackLines !== null ? Math.min(t.scrollbackLines, 1_000_000) : DEFAULT_SCROLLBACK;
  return {
    fontFamily: t.fontFamily?.trim() ? t.fontFamily : DEFAULT_FONT,
    fontSize: size,
    cursorStyle: cursorStyleOf(t.cursorStyle),
    scrollback,
    audibleBell: t.audibleBell === true,
    webgl: t.enableWebgl,
    theme: theme.terminal,
  };
}

// The look of the entry's first terminal view: only a start in a terminal with a built-in theme
// gets one (a custom theme is known only once its file is read).
export function firstViewLook(config: VashelConfig): TerminalLook | null {
  if (generalSettingsOf(config).startupView !== STARTUP_TERMINAL) return null;
  const themeId = config.appearanceSettings?.themeId;
  const theme = themeId ? BUILTIN_THEMES.find((t) => t.id === themeId) : BUILTIN_THEMES[0];
  return theme ? terminalLook(config, theme) : null;
}

// Remembering the master password holds until a deadline stored with the settings.
export function withRememberVault(config: VashelConfig, remember: boolean, now = Date.now()): VashelConfig {
  const general = generalSettingsOf(config);
  const next: GeneralSettings = remember
    ? { ...general, rememberVault: true, rememberVaultDuration: now + REMEMBER_VAULT_DAYS * 86_400_000 }
    : { ...general, rememberVault: false, rememberVaultDuration: null };
  if (next.rememberVaultDuration === null) delete next.rememberVaultDuration;
  return { ...config, generalSettings: next };
}

export function rememberInForce(config: VashelConfig | null, now = Date.now()): boolean {
  const g = config?.generalSettings;
  return !!g && g.rememberVault && typeof g.rememberVaultDuration === "number" && g.rememberVaultDuration > now;
}

// A three-letter code for the host's system from "uname -s; cat /etc/os-release".
export function osCodeFrom(text: string): string | null {
  const id = /^ID="?([A-Za-z0-9]+)/m.exec(text);
  if (id) return id[1].toLowerCase().slice(0, 3);
  const first = text.trim().split(/\s+/)[0]?.toLowerCase() ?? "";
  if (first === "darwin") return "mac";
  if (first.endsWith("bsd")) return first.slice(0, 3);
  return first ? first.slice(0, 3) : null;
}
