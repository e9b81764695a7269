import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { sshCommands } from "../commands/ssh";
import { themeCommands } from "../commands/themes";
import { newId } from "../ids";
import { generalSettingsOf, rememberInForce, STARTUP_TERMINAL, terminalSettingsOf, withRememberVault } from "../settings";
import {
  comboFromEvent,
  DEFAULT_SHORTCUTS,
  resolveShortcuts,
  SHORTCUT_LABELS,
  shortcutConflict,
  shortcutProblem,
  shortcutsToSave,
  splitShortcutText,
  type ShortcutAction,
} from "../shortcuts";
import { BUILTIN_THEMES, findTheme, makeCustomTheme, type Theme } from "../themes";
import type { ShellProfile, TerminalSettings, VashelConfig } from "../types";
import { KeyGenerator, PublicKeyDeriver } from "./KeyTools";
import { ErrorLine } from "./Modal";
import { Updates } from "./Updates";
import { MasterPasswordForm } from "./VaultDialogs";
import { chooseRenderer, glRendererName } from "../renderer";

const ConfigFileEditor = lazy(() => import("./ConfigFileEditor"));

type Section = "terminal" | "appearance" | "vault" | "general" | "shortcuts" | "hosts" | "keys" | "file" | "about";
const SECTIONS: Array<[Section, string]> = [
  ["terminal", "Terminal"],
  ["appearance", "Appearance"],
  ["vault", "Vault"],
  ["general", "General"],
  ["shortcuts", "Shortcuts"],
  ["hosts", "Known hosts"],
  ["keys", "SSH keys"],
  ["file", "Configuration file"],
  ["about", "Updates"],
];

function optionalNumber(text: string): number | null {
  const t = text.trim();
  return /^\d+$/.test(t) ? Number(t) : null;
}

// One action's keys: typed (checked when the field is left), recorded from a key press, or
// reset to the default. While recording, the press is not taken as a shortcut of the window.
function ShortcutRow(props: {
  action: ShortcutAction;
  keys: string[];
  // Another action's use of one of the keys, if any.
  conflict: (keys: string[]) => string | null;
  onSave: (keys: string[]) => Promise<void>;
}) {
  const saved = props.keys.join(", ");
  const [text, setText] = useState(saved);
  const [recording, setRecording] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => setText(saved), [saved]);

  const unbound = DEFAULT_SHORTCUTS[props.action].length === 0;
  const commit = (value: string) => {
    const trouble = shortcutProblem(value, unbound) ?? (value !== saved ? props.conflict(splitShortcutText(value)) : null);
    setProblem(trouble);
    if (!trouble && value !== saved) void props.onSave(splitShortcutText(value));
  };
  const label = SHORTCUT_LABELS[props.action];
  return (
    <tr>
      <td>{label}</td>
      <td>
        <input
          ref={input}
          aria-label={label}
          value={recording ? "Press the keys…" : text}
          placeholder={unbound ? "No key" : undefined}
          readOnly={recording}
          data-shortcut-recorder={recording ? "true" : undefined}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => {
            if (recording) setRecording(false);
            else commit(text);
          }}
          onKeyDown={(e) => {
            if (!recording) return;
            e.preventDefault();
            const combo = comboFromEvent(e);
            if (!combo) return;
            setRecording(false);
            setText(combo);
            commit(combo);
          }}
        />
        {problem && <div className="error">{problem}</div>}
      </td>
      <td className="row-actions">
        <button
          onClick={() => {
            setRecording(true);
            input.current?.focus();
          }}
        >
          Record
        </button>
        <button
          disabled={saved === DEFAULT_SHORTCUTS[props.action].join(", ")}
          onClick={() => {
            const trouble = props.conflict(DEFAULT_SHORTCUTS[props.action]);
            setProblem(trouble);
            if (!trouble) void props.onSave(DEFAULT_SHORTCUTS[props.action]);
          }}
        >
          Reset
        </button>
      </td>
    </tr>
  );
}

// Switched on, the GL renderer is used only where the GL is a real one: say so when it is not.
function GlRendererNote() {
  const [choice] = useState(() => chooseRenderer(true, glRendererName()));
  if (choice.webgl) return null;
  return <p className="warn">Not in use here ({choice.reason}): terminals draw without the GPU.</p>;
}

export function Settings(props: {
  config: VashelConfig;
  shells: ShellProfile[];
  themes: Theme[];
  isDefaultPassword: boolean;
  onSaveConfig: (c: VashelConfig) => Promise<void>;
  onConfigReplaced: (c: VashelConfig) => void;
  onPasswordChanged: (c: VashelConfig) => void;
  onThemesChanged: () => Promise<void>;
  // The pages the window can start on, besides a local terminal.
  startViews: { id: string; label: string }[];
}) {
  const [section, setSection] = useState<Section>("terminal");
  const [error, setError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"generate" | "derive" | null>(null);
  const [newTheme, setNewTheme] = useState({ name: "", base: BUILTIN_THEMES[0].id, bg: "#1b1e28", text: "#e6e6e6", accent: "#7aa2f7" });
  const config = props.config;
  const term = terminalSettingsOf(config);
  const general = generalSettingsOf(config);
  const shortcuts = resolveShortcuts(config.shortcuts);
  const currentTheme = findTheme(props.themes, config.appearanceSettings?.themeId);

  const save = async (next: VashelConfig) => {
    setError(null);
    try {
      await props.onSaveConfig(next);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const setTerm = (patch: Partial<TerminalSettings>) => {
    const merged: TerminalSettings = { ...term, ...patch };
    for (const k of Object.keys(merged) as Array<keyof TerminalSettings>) {
      if (merged[k] === null || merged[k] === undefined) delete merged[k];
    }
    void save({ ...config, terminalSettings: merged });
  };

  const saveCustomTheme = async () => {
    setError(null);
    if (!newTheme.name.trim()) {
      setError("Give the theme a name");
      return;
    }
    const theme = makeCustomTheme(`custom-${newId()}`, newTheme.name.trim(), findTheme(BUILTIN_THEMES, newTheme.base), newTheme);
    try {
      await themeCommands.saveCustom(theme);
      await props.onThemesChanged();
      await props.onSaveConfig({ ...config, appearanceSettings: { ...config.appearanceSettings, themeId: theme.id, colorScheme: theme.colorScheme } });
      setNewTheme({ ...newTheme, name: "" });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const deleteTheme = async (theme: Theme) => {
    setError(null);
    try {
      await themeCommands.deleteCustom(theme.id);
      await props.onThemesChanged();
      if (currentTheme.id === theme.id) {
        await props.onSaveConfig({ ...config, appearanceSettings: { ...config.appearanceSettings, themeId: BUILTIN_THEMES[0].id } });
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  const removeKnownHost = async (host: string, port: number) => {
    setError(null);
    try {
      const updated = await sshCommands.removeKnownHost(host, port);
      props.onConfigReplaced({ ...config, knownHosts: updated.knownHosts ?? [] });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const setShortcut = (action: ShortcutAction, keys: string[]) =>
    save({ ...config, shortcuts: shortcutsToSave({ ...shortcuts, [action]: keys }) });

  return (
    <div className="page settings">
      <nav className="settings-nav">
        {SECTIONS.map(([id, label]) => (
          <button key={id} className={id === section ? "active" : ""} onClick={() => setSection(id)}>
            {label}
          </button>
        ))}
      </nav>
      <div className="settings-body">
        <ErrorLine text={error} />
        {section === "terminal" && (
          <div className="grid-form">
            <label>
              Font family
              <input
                defaultValue={term.fontFamily ?? ""}
                placeholder="DejaVu Sans Mono"
                onBlur={(e) => e.target.value !== (term.fontFamily ?? "") && setTerm({ fontFamily: e.target.value.trim() || null })}
              />
            </label>
            <label>
              Font size
              <input
                type="number"
                min={6}
                max={72}
                defaultValue={term.fontSize ?? 14}
                onBlur={(e) => setTerm({ fontSize: optionalNumber(e.target.value) })}
              />
            </label>
            <label>
              Cursor
              <select value={term.cursorStyle ?? "block"} onChange={(e) => setTerm({ cursorStyle: e.target.value })}>
                <option value="block">Block</option>
                <option value="underline">Underline</option>
                <option value="bar">Bar</option>
              </select>
            </label>
            <label>
              Scrollback lines
              <input
                type="number"
                min={0}
                defaultValue={term.scrollbackLines ?? 10000}
                onBlur={(e) => setTerm({ scrollbackLines: optionalNumber(e.target.value) })}
              />
            </label>
            <label>
              Default local shell
              <select value={term.localShell ?? ""} onChange={(e) => setTerm({ localShell: e.target.value || null })}>
                <option value="">System default</option>
                {term.localShell && !props.shells.some((s) => s.id === term.localShell) && (
                  <option value={term.localShell}>{term.localShell}</option>
                )}
                {props.shells.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))}
              </select>
            </label>
            <div className="stack">
              <label className="check">
                <input type="checkbox" checked={term.audibleBell === true} onChange={(e) => setTerm({ audibleBell: e.target.checked })} />
                Audible bell
              </label>
              <label className="check">
                <input type="checkbox" checked={term.enableWebgl} onChange={(e) => setTerm({ enableWebgl: e.target.checked })} />
                GPU rendering (WebGL)
              </label>
              {term.enableWebgl && <GlRendererNote />}
            </div>
          </div>
        )}
        {section === "appearance" && (
          <div className="stack">
            <div className="theme-list">
              {props.themes.map((t) => (
                <div key={t.id} className={t.id === currentTheme.id ? "theme active" : "theme"}>
                  <button
                    className="swatch"
                    style={{ background: t.colors.bg, color: t.colors.text, borderColor: t.colors.accent }}
                    onClick={() =>
                      void save({ ...config, appearanceSettings: { ...config.appearanceSettings, themeId: t.id, colorScheme: t.colorScheme } })
                    }
                  >
                    {t.name}
                  </button>
                  {!BUILTIN_THEMES.some((b) => b.id === t.id) && <button onClick={() => void deleteTheme(t)}>Delete</button>}
                </div>
              ))}
            </div>
            <h3>New custom theme</h3>
            <div className="grid-form">
              <label>
                Name
                <input value={newTheme.name} onChange={(e) => setNewTheme({ ...newTheme, name: e.target.value })} />
              </label>
              <label>
                Based on
                <select value={newTheme.base} onChange={(e) => setNewTheme({ ...newTheme, base: e.target.value })}>
                  {BUILTIN_THEMES.map((b) => (
                    <option key={b.id} value={b.id}>
                      {b.name}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                Background
                <input type="color" value={newTheme.bg} onChange={(e) => setNewTheme({ ...newTheme, bg: e.target.value })} />
              </label>
              <label>
                Text
                <input type="color" value={newTheme.text} onChange={(e) => setNewTheme({ ...newTheme, text: e.target.value })} />
              </label>
              <label>
                Accent
                <input type="color" value={newTheme.accent} onChange={(e) => setNewTheme({ ...newTheme, accent: e.target.value })} />
              </label>
              <div className="actions">
                <button className="primary" onClick={() => void saveCustomTheme()}>
                  Save theme
                </button>
              </div>
            </div>
          </div>
        )}
        {section === "vault" && (
          <div className="stack narrow">
            <p className="muted">
              {props.isDefaultPassword
                ? "The vault is sealed with a password generated on this computer. Set a master password of your own."
                : "Change the master password that seals saved passwords and keys."}
            </p>
            <MasterPasswordForm config={config} isDefaultPassword={props.isDefaultPassword} onChanged={props.onPasswordChanged} />
            <label className="check">
              <input
                type="checkbox"
                checked={rememberInForce(config)}
                onChange={(e) => void save(withRememberVault(config, e.target.checked))}
              />
              Remember the master password in the desktop keyring (30 days)
            </label>
            <p className="muted">The keyring receives the password at the next unlock or password change.</p>
          </div>
        )}
        {section === "general" && (
          <div className="stack narrow">
            <label>
              Start-up view
              <select
                value={general.startupView}
                onChange={(e) => void save({ ...config, generalSettings: { ...general, startupView: e.target.value } })}
              >
                <option value={STARTUP_TERMINAL}>A local terminal</option>
                {general.startupView !== STARTUP_TERMINAL && !props.startViews.some((v) => v.id === general.startupView) && (
                  <option value={general.startupView}>{general.startupView}</option>
                )}
                {props.startViews.map((v) => (
                  <option key={v.id} value={v.id}>
                    {v.label}
                  </option>
                ))}
              </select>
            </label>
            <label className="check">
              <input
                type="checkbox"
                checked={general.confirmBeforeDisconnect}
                onChange={(e) => void save({ ...config, generalSettings: { ...general, confirmBeforeDisconnect: e.target.checked } })}
              />
              Ask before closing a tab with a running session
            </label>
          </div>
        )}
        {section === "shortcuts" && (
          <table className="table">
            <tbody>
              {(Object.keys(DEFAULT_SHORTCUTS) as ShortcutAction[]).map((a) => (
                <ShortcutRow key={a} action={a} keys={shortcuts[a]} conflict={(keys) => shortcutConflict(shortcuts, a, keys)} onSave={(keys) => setShortcut(a, keys)} />
              ))}
            </tbody>
          </table>
        )}
        {section === "hosts" && (
          <table className="table">
            <tbody>
              {(config.knownHosts ?? []).length === 0 && (
                <tr>
                  <td className="muted">No trusted host keys yet.</td>
                </tr>
              )}
              {(config.knownHosts ?? []).map((h) => (
                <tr key={`${h.host}:${h.port}:${h.fingerprint}`}>
                  <td>
                    {h.host}:{h.port}
                  </td>
                  <td className="mono">SHA256:{h.fingerprint}</td>
                  <td>
                    <button onClick={() => void removeKnownHost(h.host, h.port)}>Forget</button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {section === "keys" && (
          <div className="actions left">
            <button className="primary" onClick={() => setDialog("generate")}>
              Generate a key pair
            </button>
            <button onClick={() => setDialog("derive")}>Public key from a private key</button>
          </div>
        )}
        {section === "about" && <Updates />}
        {section === "file" && (
          <Suspense fallback={<p className="muted">Loading…</p>}>
            <ConfigFileEditor onSaved={props.onConfigReplaced} />
          </Suspense>
        )}
      </div>
      {dialog === "generate" && <KeyGenerator onClose={() => setDialog(null)} />}
      {dialog === "derive" && <PublicKeyDeriver onClose={() => setDialog(null)} />}
    </div>
  );
}
