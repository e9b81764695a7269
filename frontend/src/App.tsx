import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { bridgeAvailable, errorText, invoke, listenAll, processControls, windowControls } from "./bridge";
import { connectionInput, type VaultState } from "./connections";
import { newId } from "./ids";
import { generalSettingsOf, osCodeFrom, terminalLook, terminalSettingsOf, withRememberVault } from "./settings";
import { actionFor, resolveShortcuts } from "./shortcuts";
import { hideSplash } from "./splash";
import { saveWholeConfig } from "./store";
import { type SessionPhase, type SessionSpec, type SessionState, type TerminalEngine } from "./terminal";
import { applyTheme, BUILTIN_THEMES, findTheme, parseCustomTheme, type Theme } from "./themes";
import { shellLabel, tabTitle, windowTitle } from "./titles";
import type {
  ConfigConnection,
  ConfigLoadResult,
  FingerprintEvent,
  ShellProfile,
  VashelConfig,
  VaultAutoUnlockResult,
  VaultEntry,
  VaultUnlockResult,
} from "./types";
import { ConnectionEditor } from "./components/ConnectionEditor";
import { Forwards } from "./components/Forwards";
import { Home } from "./components/Home";
import { HostKeyDialog, PasswordPrompt } from "./components/HostKeyDialog";
import { ConfirmDialog, ErrorLine } from "./components/Modal";
import { Settings } from "./components/Settings";
import { TerminalTab } from "./components/TerminalTab";
import { TitleBar } from "./components/TitleBar";
import { UnlockDialog } from "./components/VaultDialogs";

interface Tab {
  id: string;
  kind: "local" | "ssh";
  name: string;
  shellTitle: string | null;
  spec: SessionSpec;
  connectionId: string | null;
  describe: string;
  phase: SessionPhase;
}

interface HostKeyPrompt {
  tabId: string;
  sessionId: string;
  event: FingerprintEvent;
}

type Confirm = { title: string; text: string; label: string; run: () => void };

const PAGES = new Set(["home", "forwards", "settings"]);
const ConfigFileEditor = lazy(() => import("./components/ConfigFileEditor"));

export function App() {
  const [config, setConfigState] = useState<VashelConfig | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [vault, setVault] = useState<VaultState & { isDefaultPassword: boolean }>({
    unlocked: false,
    entries: [],
    isDefaultPassword: false,
  });
  const [vaultMessage, setVaultMessage] = useState<string | null>(null);
  const [askUnlock, setAskUnlock] = useState(false);
  const [shells, setShells] = useState<ShellProfile[]>([]);
  const [customThemes, setCustomThemes] = useState<Theme[]>([]);
  const [tabs, setTabs] = useState<Tab[]>([]);
  const [active, setActive] = useState("home");
  const [editing, setEditing] = useState<{ connection: ConfigConnection | null; groupId?: string } | null>(null);
  const [prompts, setPrompts] = useState<HostKeyPrompt[]>([]);
  const [passwordFor, setPasswordFor] = useState<ConfigConnection | null>(null);
  // A connect that waits for the vault to be unlocked first.
  const [afterUnlock, setAfterUnlock] = useState<ConfigConnection | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [barError, setBarError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [ready, setReady] = useState(false);
  const engines = useRef(new Map<string, TerminalEngine>());
  const configRef = useRef<VashelConfig | null>(null);
  configRef.current = config;

  const setConfig = useCallback((next: VashelConfig) => {
    configRef.current = next;
    setConfigState(next);
  }, []);

  const saveConfig = useCallback(
    async (next: VashelConfig) => {
      setConfig(await saveWholeConfig(next));
    },
    [setConfig],
  );

  const themes = useMemo(() => [...BUILTIN_THEMES, ...customThemes], [customThemes]);
  const theme = findTheme(themes, config?.appearanceSettings?.themeId);
  const look = useMemo(() => terminalLook(config, theme), [config?.terminalSettings, theme]);

  const loadThemes = useCallback(async () => {
    const list = await invoke<unknown[]>("theme_list_custom");
    setCustomThemes(list.map(parseCustomTheme).filter((t): t is Theme => t !== null));
  }, []);

  const autoUnlock = useCallback(async (cfg: VashelConfig) => {
    try {
      const r = await invoke<VaultAutoUnlockResult>("vault_auto_unlock", { config: cfg });
      const unlocked = r.isDefaultPassword || r.isRemembered;
      setVault({ unlocked, entries: r.entries, isDefaultPassword: r.isDefaultPassword });
      setAskUnlock(!unlocked);
    } catch (e) {
      setVaultMessage(errorText(e));
    }
  }, []);

  const startWith = useCallback(
    async (cfg: VashelConfig) => {
      setConfig(cfg);
      setLoadError(null);
      await autoUnlock(cfg);
    },
    [autoUnlock, setConfig],
  );

  // Start-up: the configuration, the vault, the shells and the custom themes.
  useEffect(() => {
    (async () => {
      if (!bridgeAvailable()) {
        setLoadError("The native bridge is not available: open this page inside Vashel.");
        setReady(true);
        return;
      }
      // Only a Mac keeps the system's title bar (as an overlay); elsewhere the page draws its own.
      if (/mac/i.test(navigator.platform)) {
        invoke("plugin:window|set_decorations", { label: "main", value: true }).catch(() => undefined);
      }
      invoke<ShellProfile[]>("get_local_shells")
        .then(setShells)
        .catch(() => undefined);
      loadThemes().catch(() => undefined);
      try {
        const r = await invoke<ConfigLoadResult>("config_load_with_first_run_flag");
        await startWith(r.config);
      } catch (e) {
        setLoadError(errorText(e));
      }
      setReady(true);
    })();
  }, []);

  useEffect(() => {
    if (ready) hideSplash();
  }, [ready]);

  useEffect(() => {
    applyTheme(theme, document.documentElement, window.localStorage ?? null);
  }, [theme]);

  // The window title follows the shown tab.
  const activeTab = tabs.find((t) => t.id === active) ?? null;
  const shownTitle = activeTab ? tabTitle(activeTab.name, activeTab.shellTitle) : null;
  const pageTitle = active === "forwards" ? "Port forwards" : active === "settings" ? "Settings" : null;
  const title = windowTitle(shownTitle ?? pageTitle);
  useEffect(() => {
    document.title = title;
    if (bridgeAvailable()) windowControls.setTitle(title).catch((e) => setBarError(errorText(e)));
  }, [title]);

  const openTab = useCallback((tab: Omit<Tab, "id" | "shellTitle" | "phase">) => {
    const id = newId();
    setTabs((prev) => [...prev, { ...tab, id, shellTitle: null, phase: "starting" }]);
    setActive(id);
  }, []);

  const openLocal = useCallback(
    (shell: ShellProfile | null) => {
      const configured = terminalSettingsOf(configRef.current).localShell;
      const effective = configured ?? shells.find((s) => s.is_default)?.id ?? null;
      const picked = shell && shell.id !== effective ? shell.id : null;
      const path = picked ?? effective;
      const name = path ? shellLabel(path) : "Terminal";
      openTab({ kind: "local", name, spec: { kind: "local", cwd: null, shell: picked }, connectionId: null, describe: name });
    },
    [openTab, shells],
  );

  // Starts a local session with a shell other than the configured one: the configured shell is
  // switched for the one create call and put back afterwards.
  const withShell = useCallback(async (shell: string, create: () => Promise<void>) => {
    const before = configRef.current;
    if (!before) return create();
    const terminalSettings = { ...terminalSettingsOf(before), localShell: shell };
    await saveWholeConfig({ ...before, terminalSettings });
    try {
      await create();
    } finally {
      await saveWholeConfig(configRef.current ?? before).catch((e) => setNotice(errorText(e)));
    }
  }, []);

  const connect = useCallback(
    (c: ConfigConnection, password?: string, skipUnlock = false) => {
      if (c.vaultId && !vault.unlocked && configRef.current?.vault && !skipUnlock && password === undefined) {
        setAfterUnlock(c);
        setAskUnlock(true);
        return;
      }
      const hasSecret = !!c.vaultId && vault.unlocked && vault.entries.some((e) => e.id === c.vaultId);
      if (c.securityType !== "key" && !hasSecret && password === undefined) {
        setPasswordFor(c);
        return;
      }
      const input = connectionInput(c);
      if (password !== undefined) input.password = password;
      openTab({
        kind: "ssh",
        name: c.name,
        spec: { kind: "ssh", connection: input },
        connectionId: c.id,
        describe: `${c.user}@${c.host}:${c.port}`,
      });
    },
    [openTab, vault],
  );

  const closeTabNow = useCallback((id: string) => {
    setTabs((prev) => {
      const at = prev.findIndex((t) => t.id === id);
      const next = prev.filter((t) => t.id !== id);
      setActive((current) => (current !== id ? current : (next[Math.min(at, next.length - 1)]?.id ?? "home")));
      return next;
    });
    setPrompts((prev) => prev.filter((p) => p.tabId !== id));
  }, []);

  const closeTab = useCallback(
    (id: string) => {
      const tab = tabs.find((t) => t.id === id);
      if (tab && tab.phase === "ready" && generalSettingsOf(configRef.current).confirmBeforeDisconnect) {
        setConfirm({
          title: "Close tab",
          text: `The session in "${tabTitle(tab.name, tab.shellTitle)}" is still running. Close it?`,
          label: "Close",
          run: () => closeTabNow(id),
        });
        return;
      }
      closeTabNow(id);
    },
    [tabs, closeTabNow],
  );

  // The Close button closes the window; the quit menu item ends the application.
  const quit = useCallback((how: "close" | "exit") => {
    const running = tabs.filter((t) => t.phase === "ready").length;
    const leave = () => {
      const done = how === "close" ? windowControls.close() : processControls.exit(0);
      done.catch((e) => setBarError(errorText(e)));
    };
    if (running > 0 && generalSettingsOf(configRef.current).confirmBeforeDisconnect) {
      setConfirm({
        title: "Quit Vashel",
        text: `${running} session${running === 1 ? " is" : "s are"} still running. Quit anyway?`,
        label: "Quit",
        run: leave,
      });
      return;
    }
    leave();
  }, [tabs]);

  // Menu events from the native side.
  const menuHandlers = useRef({ newTab: () => {}, newConnection: () => {}, quit: () => {} });
  menuHandlers.current = {
    newTab: () => openLocal(null),
    newConnection: () => setEditing({ connection: null }),
    quit: () => quit("exit"),
  };
  useEffect(() => {
    if (!bridgeAvailable()) return;
    let stop: (() => void) | null = null;
    let gone = false;
    listenAll([
      ["menu-new-tab", () => menuHandlers.current.newTab()],
      ["menu-new-connection", () => menuHandlers.current.newConnection()],
      ["app-quit-requested", () => menuHandlers.current.quit()],
    ])
      .then((u) => (gone ? u() : (stop = u)))
      .catch((e) => setBarError(errorText(e)));
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  // Keyboard shortcuts, looked at before the terminal sees the keys.
  const shortcutMap = useMemo(() => resolveShortcuts(config?.shortcuts), [config?.shortcuts]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = actionFor(shortcutMap, e);
      if (!action) return;
      const order = ["home", ...tabs.map((t) => t.id)];
      const engine = engines.current.get(active);
      switch (action) {
        case "newTab":
          openLocal(null);
          break;
        case "closeTab":
          if (PAGES.has(active)) return;
          closeTab(active);
          break;
        case "nextTab":
        case "previousTab": {
          const at = Math.max(0, order.indexOf(active));
          const step = action === "nextTab" ? 1 : order.length - 1;
          setActive(order[(at + step) % order.length]);
          break;
        }
        case "newConnection":
          setEditing({ connection: null });
          break;
        case "copy":
          if (!engine) return;
          engine.copySelection().catch((err) => setNotice(errorText(err)));
          break;
        case "paste":
          if (!engine) return;
          engine.pasteFromClipboard().catch((err) => setNotice(errorText(err)));
          break;
      }
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [shortcutMap, tabs, active, openLocal, closeTab]);

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), 5000);
    return () => clearTimeout(t);
  }, [notice]);

  const answerHostKey = async (p: HostKeyPrompt, accepted: boolean) => {
    setPrompts((prev) => prev.filter((x) => x !== p));
    // The keyboard goes back to the terminal the question came from.
    setTimeout(() => engines.current.get(p.tabId)?.focus(), 0);
    try {
      await invoke("ssh_accept_fingerprint", {
        sessionId: p.sessionId,
        accepted,
        host: p.event.host,
        port: p.event.port,
        fingerprint: p.event.fingerprint,
      });
      if (accepted && configRef.current) {
        // The trusted key was saved natively; take it into our copy so later saves keep it.
        const fresh = await invoke<VashelConfig>("config_load");
        setConfig({ ...configRef.current, knownHosts: fresh.knownHosts ?? [] });
      }
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  const onOsDetected = (tabId: string, text: string) => {
    const tab = tabs.find((t) => t.id === tabId);
    const cfg = configRef.current;
    const code = osCodeFrom(text);
    if (!tab?.connectionId || !cfg || !code) return;
    const c = cfg.connections.find((x) => x.id === tab.connectionId);
    if (!c || c.detectedOsCode === code) return;
    const next = {
      ...cfg,
      connections: cfg.connections.map((x) => (x.id === c.id ? { ...x, detectedOsCode: code } : x)),
    };
    saveConfig(next).catch(() => undefined);
  };

  const onUnlocked = async (result: VaultUnlockResult, remember: boolean) => {
    setVault({ unlocked: true, entries: result.entries, isDefaultPassword: false });
    setAskUnlock(false);
    setVaultMessage(null);
    const pending = afterUnlock;
    setAfterUnlock(null);
    if (pending) {
      // The vault state above is not visible to connect() until the next render.
      const input = connectionInput(pending);
      openTab({
        kind: "ssh",
        name: pending.name,
        spec: { kind: "ssh", connection: input },
        connectionId: pending.id,
        describe: `${pending.user}@${pending.host}:${pending.port}`,
      });
    }
    const cfg = configRef.current;
    if (!cfg) return;
    const wanted = generalSettingsOf(cfg).rememberVault;
    if (remember !== wanted || remember) {
      try {
        await saveConfig(withRememberVault(cfg, remember));
      } catch (e) {
        setVaultMessage(errorText(e));
      }
    }
  };

  const onStored = (next: VashelConfig, entries: VaultEntry[]) => {
    setConfig(next);
    setVault((v) => ({ ...v, entries }));
  };

  if (!config) {
    return (
      <div className="app">
        <TitleBar tabs={[]} active="home" onSelect={() => {}} onCloseTab={() => {}} onNewTab={() => {}} onCloseWindow={() => quit("close")} error={barError} />
        <main className="page">
          {loadError ? (
            <>
              <h1>The configuration could not be loaded</h1>
              <ErrorLine text={loadError} />
              {bridgeAvailable() && (
                <>
                  <p className="muted">Fix the file below and save it to continue.</p>
                  <Suspense fallback={<p className="muted">Loading…</p>}>
                    <ConfigFileEditor onSaved={(c) => void startWith(c)} />
                  </Suspense>
                </>
              )}
            </>
          ) : (
            <p className="muted">Loading…</p>
          )}
        </main>
      </div>
    );
  }

  const tabInfos = tabs.map((t) => ({ id: t.id, title: tabTitle(t.name, t.shellTitle), phase: t.phase }));
  const prompt = prompts[0];
  const promptTab = prompt ? tabs.find((t) => t.id === prompt.tabId) : undefined;

  return (
    <div className="app">
      <TitleBar
        tabs={tabInfos}
        active={active}
        onSelect={setActive}
        onCloseTab={closeTab}
        onNewTab={() => openLocal(null)}
        onCloseWindow={() => quit("close")}
        error={barError}
      />
      <main className="content">
        {active === "home" && (
          <Home
            config={config}
            vault={vault}
            shells={shells}
            defaultShell={terminalSettingsOf(config).localShell ?? null}
            vaultMessage={vaultMessage}
            onUnlock={() => setAskUnlock(true)}
            onOpenLocal={openLocal}
            onConnect={(c) => connect(c)}
            onEdit={(c, groupId) => setEditing({ connection: c, groupId })}
            onSaveConfig={saveConfig}
            onStored={onStored}
          />
        )}
        {active === "forwards" && <Forwards config={config} onSaveConfig={saveConfig} />}
        {active === "settings" && (
          <Settings
            config={config}
            shells={shells}
            themes={themes}
            isDefaultPassword={vault.isDefaultPassword}
            onSaveConfig={saveConfig}
            onConfigReplaced={setConfig}
            onPasswordChanged={(c) => {
              // The session now holds the new password; the entries we know stay valid only if
              // we had them already.
              setConfig(c);
              setVault((v) => ({ ...v, isDefaultPassword: false }));
            }}
            onThemesChanged={loadThemes}
          />
        )}
        {tabs.map((t) => (
          <TerminalTab
            key={t.id}
            tabId={t.id}
            spec={t.spec}
            look={look}
            active={active === t.id}
            describe={t.describe}
            onTitle={(id, title) => setTabs((prev) => prev.map((x) => (x.id === id ? { ...x, shellTitle: title } : x)))}
            onState={(id, s: SessionState) => setTabs((prev) => prev.map((x) => (x.id === id ? { ...x, phase: s.phase } : x)))}
            onFingerprint={(tabId, sessionId, event) => setPrompts((prev) => [...prev, { tabId, sessionId, event }])}
            onOsDetected={onOsDetected}
            withShell={withShell}
            register={(id, engine) => (engine ? engines.current.set(id, engine) : engines.current.delete(id))}
            onClose={closeTabNow}
          />
        ))}
        {notice && <div className="toast">{notice}</div>}
      </main>
      {askUnlock && config.vault && (
        <UnlockDialog
          config={config}
          rememberDefault={generalSettingsOf(config).rememberVault}
          onUnlocked={(r, remember) => void onUnlocked(r, remember)}
          onLater={() => {
            setAskUnlock(false);
            const pending = afterUnlock;
            setAfterUnlock(null);
            if (pending) connect(pending, undefined, true);
          }}
        />
      )}
      {editing && (
        <ConnectionEditor
          config={config}
          vault={vault}
          connection={editing.connection}
          groupId={editing.groupId}
          onSaved={(c, entries, warning) => {
            onStored(c, entries);
            setEditing(null);
            if (warning) setNotice(warning);
          }}
          onCancel={() => setEditing(null)}
        />
      )}
      {prompt && (
        <HostKeyDialog
          event={prompt.event}
          connectionName={promptTab?.name ?? prompt.event.host}
          onAnswer={(accepted) => void answerHostKey(prompt, accepted)}
        />
      )}
      {passwordFor && (
        <PasswordPrompt
          title={`Password for ${passwordFor.user}@${passwordFor.host}`}
          onSubmit={(pw) => {
            const c = passwordFor;
            setPasswordFor(null);
            connect(c, pw);
          }}
          onCancel={() => setPasswordFor(null)}
        />
      )}
      {confirm && (
        <ConfirmDialog
          title={confirm.title}
          text={confirm.text}
          confirmLabel={confirm.label}
          onConfirm={() => {
            setConfirm(null);
            confirm.run();
          }}
          onCancel={() => setConfirm(null)}
        />
      )}
    </div>
  );
}
