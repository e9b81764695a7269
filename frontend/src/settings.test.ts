import { describe, expect, it } from "vitest";
import { firstViewLook, osCodeFrom, rememberInForce, terminalLook, withRememberVault } from "./settings";
import { BUILTIN_THEMES, parseCustomTheme, splashColors } from "./themes";
import type { VashelConfig } from "./types";

const doc = (extra: Partial<VashelConfig> = {}): VashelConfig => ({ version: 2, groups: [], connections: [], ...extra });

describe("settings", () => {
  it("remembers the vault until a deadline and forgets it again", () => {
    const now = 1_700_000_000_000;
    const on = withRememberVault(doc(), true, now);
    expect(on.generalSettings).toMatchObject({ rememberVault: true, startupView: "home", confirmBeforeDisconnect: true });
    expect(rememberInForce(on, now)).toBe(true);
    expect(rememberInForce(on, now + 31 * 86_400_000)).toBe(false);
    const off = withRememberVault(on, false, now);
    expect(off.generalSettings?.rememberVault).toBe(false);
    expect(off.generalSettings && "rememberVaultDuration" in off.generalSettings).toBe(false);
  });

  it("derives the terminal look with WebGL on when the section is missing", () => {
    const theme = BUILTIN_THEMES[0];
    expect(terminalLook(doc(), theme)).toMatchObject({ webgl: true, fontSize: 14, cursorStyle: "block", scrollback: 10000 });
    expect(
      terminalLook(doc({ terminalSettings: { enableWebgl: false, fontSize: 18, cursorStyle: "bar", scrollbackLines: 0 } }), theme),
    ).toMatchObject({ webgl: false, fontSize: 18, cursorStyle: "bar", scrollback: 0 });
  });

  it.each([
    ["Linux\nNAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian", "ubu"],
    ["Linux\nID=\"debian\"", "deb"],
    ["Darwin", "mac"],
    ["FreeBSD", "fre"],
    ["", null],
  ])("os code of %j is %j", (text, code) => {
    expect(osCodeFrom(text)).toBe(code);
  });
});

describe("themes", () => {
  it("accepts only well-formed custom themes and fills what they leave out", () => {
    expect(parseCustomTheme([1])).toBeNull();
    expect(parseCustomTheme({ id: 3, name: "x", colors: {} })).toBeNull();
    const t = parseCustomTheme({ id: "c1", name: "Sea", colorScheme: "light", colors: { bg: "#002b36", text: "nope" } });
    expect(t?.colors.bg).toBe("#002b36");
    expect(t?.colors.text).toBe(BUILTIN_THEMES[1].colors.text);
    expect(splashColors(t!)).toEqual({ bg: "#002b36", accent: "#0969da", text: "#1f2328", line: "#d8dee4" });
  });

  it.each([
    ["a start in a terminal with the default theme", { startupView: "terminal" }, undefined, BUILTIN_THEMES[0].id],
    ["a start in a terminal with a built-in theme", { startupView: "terminal" }, { themeId: BUILTIN_THEMES[1].id }, BUILTIN_THEMES[1].id],
    ["a start in a terminal with a custom theme, known only once read", { startupView: "terminal" }, { themeId: "custom-mine" }, null],
    ["a start on the connections page", { startupView: "home" }, undefined, null],
    ["no general settings (the connections page)", undefined, undefined, null],
  ])("gives the entry's first terminal view a look only for %s", (_name, generalSettings, appearanceSettings, themeId) => {
    const look = firstViewLook(doc({ generalSettings, appearanceSettings } as Partial<VashelConfig>));
    if (themeId === null) {
      expect(look).toBeNull();
      return;
    }
    expect(look?.theme).toEqual(BUILTIN_THEMES.find((t) => t.id === themeId)!.terminal);
  });

  it("keeps the stored scrollback and font size in the first terminal view's look", () => {
    const terminalSettings = { enableWebgl: false, scrollbackLines: 250, fontSize: 16 };
    const look = firstViewLook(doc({ generalSettings: { startupView: "terminal" }, terminalSettings } as Partial<VashelConfig>));
    expect(look).toMatchObject({ scrollback: 250, fontSize: 16, webgl: false });
  });
});
