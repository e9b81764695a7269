import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { bridgeAvailable, errorText, windowControls } from "./bridge";
import { appCommands } from "./commands/app";
import { appMenuEntries, buildAppMenu, menuItemPage, popupAppMenu } from "./commands/menu";
import { configCommands } from "./commands/config";
import { terminalCommands } from "./commands/terminal";
import { themeCommands } from "./commands/themes";
import { connectionInput, isSshConnection, passwordPromptText, savedFingerprint } from "./connections";
import { useHostKeyPrompts } from "./hooks/useHostKeyPrompts";
import { useTabs } from "./hooks/useTabs";
import { useVault } from "./hooks/useVault";
import { findPage, PAGES, type PageContext } from "./pages";
import { takeConfigLoad } from "./earlyConfig";
import { requestPane } from "./files/paneRequests";
import { generalSettingsOf, osCodeFrom, STARTUP_TERMINAL, terminalLook, terminalSettingsOf, withRememberVault } from "./settings";
import { actionFor, resolveShortcuts } from "./shortcuts";
import { hideSplash } from "./splash";
import { saveWholeConfig } from "./store";
import { type SessionState } from "./terminal";
import { applyTheme, BUILTIN_THEMES, findTheme, parseCustomTheme, type Theme } from "./themes";
import { shellChoices, shellLabel, tabTitle, windowTitle } from "./titles";
import type { ConfigConnection, ShellProfile, VashelConfig, VaultEntry, VaultUnlockResult } from "./types";
import { ConnectionEditor } from "./components/ConnectionEditor";
import { HostKeyDialog, PasswordPrompt } from "./components/HostKeyDialog";
import { ResizeEdges } from "./components/ResizeEdges";
import { ConfirmDialog, ErrorLine } from "./components/Modal";
import { PageSlots } from "./components/PageSlots";
import { TerminalTab } from "./components/TerminalTab";
import { TitleBar } from "./components/TitleBar";
import { UnlockDialog } from "./components/VaultDialogs";
import { SnippetPalette } from "./components/Snippets";
import { snippetInput, snippetsOf } from "./snippets";
import { quitQuestion, unsavedWork } from "./unsaved";

type Confirm = { title: string; text: string; label: string; run: () => void };

const ConfigFileEditor = lazy(() => import("./components/ConfigFileEditor"));

export function App() {
  const [config, setConfigState] = useState<VashelConfig | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [shells, setShells] = useState<ShellProfile[]>([]);
  const [customThemes, setCustomThemes] = useState<Theme[]>([]);
  const [editing, setEditing] = useState<{ connection: ConfigConnection | null; groupId?: string } | null>(null);
  const [passwordFor, setPasswordFor] = useState<ConfigConnection | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [barError, setBarError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [ready, setReady] = useState(false);
  const [palette, setPalette] = useState(false);
  const configRef = useRef<VashelConfig | null>(null);
  // The terminal of a terminal start view, until its shell runs: the splash then goes at once.
  const startTerminal = useRef<string | null>(null);
  configRef.current = config;
  const tabs = useTabs();
  const vault = useVault();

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

  const hostKeys = useHostKeyPrompts({
    onTrusted: useCallback(async () => {
      if (!configRef.current) return;
      // The trusted key was saved natively; take it into our copy so later saves keep it.
      const fresh = await configCommands.load();
      if (configRef.current) setConfig({ ...configRef.current, knownHosts: fresh.knownHosts ?? [] });
    }, [setConfig]),
    onError: setNotice,
    focusTab: useCallback((tabId: string) => setTimeout(() => tabs.engineOf(tabId)?.focus(), 0), [tabs.engineOf]),
  });

  const themes = useMemo(() => [...BUILTIN_THEMES, ...customThemes], [customThemes]);
  const theme = findTheme(themes, config?.appearanceSettings?.themeId);
  const look = useMemo(() => terminalLook(config, theme), [config?.terminalSettings, theme]);

  const loadThemes = useCallback(async () => {
    const list = await themeCommands.listCustom();
    setCustomThemes(list.map(parseCustomTheme).filter((t): t is Theme => t !== null));
  }, []);

  const startWith = useCallback(
    async (cfg: VashelConfig) => {
      setConfig(cfg);
      setLoadError(null);
      await vault.autoUnlock(cfg);
    },
    [vault.autoUnlock, setConfig],
  );

  // Start-up: the configuration, the vault, the shells and the custom themes; begun before the
  // first paint rather than after it.
  useLayoutEffect(() => {
    (async () => {
      if (!bridgeAvailable()) {
        setLoadError("The native bridge is not available: open this page inside Vashel.");
        setReady(true);
        return;
      }
      // Only a Mac keeps the system's title bar (as an overlay); elsewhere the page draws its own.
      if (/mac/i.test(navigator.platform)) {
        windowControls.setDecorations(true).catch(() => undefined);
      }
      terminalCommands
        .localShells()
        .then((list) => setShells(shellChoices(list)))
        .catch(() => undefined);
      loadThemes().catch(() => undefined);
      try {
        const r = await takeConfigLoad();
        // The saved start-up view, when it names one of the pages; "terminal" opens a local
        // terminal, which takes over the shell the entry started and is shown as soon as its
        // shell runs: the vault's auto-unlock goes on behind it.
        const view = generalSettingsOf(r.config).startupView;
        const started = startWith(r.config);
        if (view === STARTUP_TERMINAL) startTerminal.current = openLocal(null);
        await started;
        // A page view is shown once the start-up is done, unless the user opened a tab meanwhile.
        if (findPage(view)) tabs.showAtStartup(view);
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

  // The window title follows the shown tab or page.
  const activeTab = tabs.activeTab;
  const shownTitle = activeTab ? tabTitle(activeTab.name, activeTab.shellTitle) : null;
  const title = windowTitle(shownTitle ?? findPage(tabs.active)?.windowTitle ?? null);
  useEffect(() => {
    document.title = title;
    if (bridgeAvailable()) windowControls.setTitle(title).catch((e) => setBarError(errorText(e)));
  }, [title]);

  const openLocal = useCallback(
    (shell: ShellProfile | null) => {
      const configured = terminalSettingsOf(configRef.current).localShell;
      const effective = configured ?? shells.find((s) => s.is_default)?.id ?? null;
      const picked = shell && shell.id !== effective ? shell.id : null;
      const path = picked ?? effective;
      const name = path ? shellLabel(path) : "Terminal";
      return tabs.openTab({ kind: "local", name, spec: { kind: "local", cwd: null, shell: picked }, connectionId: null, describe: name });
    },
    [tabs.openTab, shells],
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

  const openSsh = useCallback(
    (c: ConfigConnection, password?: string) => {
      const input = connectionInput(c);
      if (password !== undefined) input.password = password;
      tabs.openTab({
        kind: "ssh",
        name: c.name,
        spec: { kind: "ssh", connection: input },
        connectionId: c.id,
        describe: `${c.user}@${c.host}:${c.port}`,
      });
    },
    [tabs.openTab],
  );

  // The files page connects the saved connection in its right pane.
  const openInFiles = useCallback(
    (connectionId: string) => {
      requestPane(connectionId);
      tabs.setActive("files");
    },
    [tabs.setActive],
  );

  const connect = useCallback(
    (c: ConfigConnection, password?: string, skipUnlock = false) => {
      // FTP and S3 connections are file stores: they open in the files page, not a terminal.
      if (!isSshConnection(c)) {
        openInFiles(c.id);
        return;
      }
      const v = vault.vault;
      if (c.vaultId && !v.unlocked && configRef.current?.vault && !skipUnlock && password === undefined) {
        vault.askUnlock(c);
        return;
      }
      const hasSecret = !!c.vaultId && v.unlocked && v.entries.some((e) => e.id === c.vaultId);
      if (c.securityType !== "key" && !hasSecret && password === undefined) {
        setPasswordFor(c);
        return;
      }
      openSsh(c, password);
    },
    [openSsh, openInFiles, vault.vault, vault.askUnlock],
  );

  const closeTabNow = useCallback(
    (id: string) => {
      tabs.closeTabNow(id);
      hostKeys.dropTab(id);
    },
    [tabs.closeTabNow, hostKeys.dropTab],
  );

  const closeTab = useCallback(
    (id: string) => {
      const tab = tabs.tabs.find((t) => t.id === id);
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
    [tabs.tabs, closeTabNow],
  );

  const closeOthers = useCallback(
    (keep: string) => {
      const running = tabs.tabs.filter((t) => t.id !== keep && t.phase === "ready").length;
      const run = () => {
        tabs.tabs.filter((t) => t.id !== keep).forEach((t) => hostKeys.dropTab(t.id));
        tabs.closeOthers(keep);
      };
      if (running > 0 && generalSettingsOf(configRef.current).confirmBeforeDisconnect) {
        setConfirm({
          title: "Close other tabs",
          text: `${running} other session${running === 1 ? " is" : "s are"} still running. Close ${running === 1 ? "it" : "them"}?`,
          label: "Close",
          run,
        });
        return;
      }
      run();
    },
    [tabs.tabs, tabs.closeOthers, hostKeys.dropTab],
  );

  // A saved connection opens afresh (asking again for what it asks); a local tab runs its shell again.
  const duplicateTab = useCallback(
    (id: string) => {
      const tab = tabs.tabs.find((t) => t.id === id);
      if (!tab) return;
      const saved = tab.connectionId ? configRef.current?.connections.find((c) => c.id === tab.connectionId) : undefined;
      if (saved) {
        connect(saved);
        return;
      }
      if (tab.kind === "local") tabs.openTab({ kind: "local", name: tab.name, spec: tab.spec, connectionId: null, describe: tab.describe });
    },
    [tabs.tabs, tabs.openTab, connect],
  );

  // The Close button and the Quit menu item close the window; the process ends with it.
  const quit = useCallback(
    () => {
      const running = tabs.tabs.filter((t) => t.phase === "ready").length;
      const leave = () => {
        windowControls.close().catch((e) => setBarError(errorText(e)));
      };
      const question = quitQuestion(running, generalSettingsOf(configRef.current).confirmBeforeDisconnect, unsavedWork());
      if (question) {
        setConfirm({ title: "Quit Vashel", text: question, label: "Quit", run: leave });
        return;
      }
      leave();
    },
    [tabs.tabs],
  );

  // Menu events from the native side.
  const menuHandlers = useRef({ newTab: () => {}, newConnection: () => {}, quitRequested: () => {}, item: (_id: string) => {} });
  menuHandlers.current = {
    newTab: () => openLocal(null),
    newConnection: () => setEditing({ connection: null }),
    quitRequested: () => quit(),
    item: (id: string) => {
      const page = menuItemPage(id);
      if (page) tabs.setActive(page);
    },
  };

  // The native application menu, built on first use, opened below the title bar's menu button
  // (or at the pointer).
  const appMenu = useRef<Promise<number> | null>(null);
  const openAppMenu = useCallback((at: { x: number; y: number } | null) => {
    if (!appMenu.current) {
      const entries = appMenuEntries(PAGES.map((p) => ({ id: p.id, title: p.label })));
      appMenu.current = buildAppMenu(entries, (id) => menuHandlers.current.item(id));
    }
    appMenu.current
      .then((rid) => popupAppMenu(rid, at))
      .catch((e) => {
        appMenu.current = null;
        setBarError(errorText(e));
      });
  }, []);
  useEffect(() => {
    if (!bridgeAvailable()) return;
    let stop: (() => void) | null = null;
    let gone = false;
    appCommands
      .listenMenu({
        newTab: () => menuHandlers.current.newTab(),
        newConnection: () => menuHandlers.current.newConnection(),
        quitRequested: () => menuHandlers.current.quitRequested(),
      })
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
      // A shortcut field that records a key press gets every press.
      if (e.target instanceof Element && e.target.closest("[data-shortcut-recorder]")) return;
      const action = actionFor(shortcutMap, e);
      if (!action) return;
      const engine = tabs.engineOf(tabs.active);
      switch (action) {
        case "newTab":
          openLocal(null);
          break;
        case "closeTab":
          if (findPage(tabs.active)) return;
          closeTab(tabs.active);
          break;
        case "nextTab":
        case "previousTab":
          tabs.step(action === "nextTab" ? 1 : -1);
          break;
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
        case "snippets":
          setPalette(true);
          break;
        case "appMenu": {
          const button = document.querySelector(".app-menu")?.getBoundingClientRect();
          openAppMenu(button ? { x: button.left, y: button.bottom } : null);
          break;
        }
      }
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [shortcutMap, tabs.active, tabs.step, tabs.engineOf, openLocal, closeTab]);

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), 5000);
    return () => clearTimeout(t);
  }, [notice]);

  const onOsDetected = (tabId: string, text: string) => {
    const tab = tabs.tabs.find((t) => t.id === tabId);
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
    const pending = vault.unlocked(result);
    // The vault state above is not visible to connect() until the next render.
    if (pending) openSsh(pending);
    const cfg = configRef.current;
    if (!cfg) return;
    const wanted = generalSettingsOf(cfg).rememberVault;
    if (remember !== wanted || remember) {
      try {
        await saveConfig(withRememberVault(cfg, remember));
      } catch (e) {
        vault.setMessage(errorText(e));
      }
    }
  };

  const onStored = (next: VashelConfig, entries: VaultEntry[]) => {
    setConfig(next);
    vault.setEntries(entries);
  };

  const titleBarPages = PAGES.map((p) => ({ id: p.id, title: p.label, place: p.place }));

  if (!config) {
    return (
      <div className="app">
        <ResizeEdges />
        <TitleBar pages={titleBarPages} tabs={[]} active="home" onSelect={() => {}} onCloseTab={() => {}} onCloseOthers={() => {}} onDuplicate={() => {}} onNewTab={() => {}} onCloseWindow={() => quit()} error={barError} />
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

  const pageContext: PageContext = {
    config,
    vault: vault.vault,
    vaultMessage: vault.message,
    shells,
    themes,
    unlockVault: () => vault.askUnlock(),
    openLocal,
    connect: (c) => connect(c),
    editConnection: (c, groupId) => setEditing({ connection: c, groupId }),
    saveConfig,
    stored: onStored,
    replaceConfig: setConfig,
    passwordChanged: (c) => {
      // The session now holds the new password; the entries we know stay valid only if
      // we had them already.
      setConfig(c);
      vault.passwordChanged();
    },
    reloadThemes: loadThemes,
  };
  const tabInfos = tabs.tabs.map((t) => ({ id: t.id, title: tabTitle(t.name, t.shellTitle), phase: t.phase }));
  const prompt = hostKeys.current;
  const promptTab = prompt ? tabs.tabs.find((t) => t.id === prompt.tabId) : undefined;

  return (
    <div className="app">
      <ResizeEdges />
      <TitleBar
        pages={titleBarPages}
        tabs={tabInfos}
        active={tabs.active}
        onSelect={tabs.setActive}
        onCloseTab={closeTab}
        onCloseOthers={closeOthers}
        onDuplicate={duplicateTab}
        hasFiles={(id) => !!tabs.tabs.find((t) => t.id === id && t.kind !== "local")?.connectionId}
        onFiles={(id) => {
          const connectionId = tabs.tabs.find((t) => t.id === id)?.connectionId;
          if (!connectionId) return;
          openInFiles(connectionId);
        }}
        onNewTab={() => openLocal(null)}
        onCloseWindow={() => quit()}
        onMenu={bridgeAvailable() ? openAppMenu : undefined}
        onSnippets={() => setPalette(true)}
        error={barError}
      />
      <main className="content">
        <PageSlots pages={PAGES} active={tabs.active} render={(p) => p.render(pageContext)} />
        {tabs.tabs.map((t) => (
          <TerminalTab
            key={t.id}
            tabId={t.id}
            spec={t.spec}
            look={look}
            active={tabs.active === t.id}
            describe={t.describe}
            onTitle={(id, shellTitle) => tabs.patchTab(id, { shellTitle })}
            onState={(id, s: SessionState) => {
              tabs.patchTab(id, { phase: s.phase });
              if (id === startTerminal.current && s.phase === "ready") {
                startTerminal.current = null;
                hideSplash(document, "at once");
              }
            }}
            onFingerprint={hostKeys.ask}
            onOsDetected={onOsDetected}
            withShell={withShell}
            register={tabs.register}
            onClose={closeTabNow}
          />
        ))}
        {notice && <div className="toast">{notice}</div>}
      </main>
      {vault.asking && config.vault && (
        <UnlockDialog
          config={config}
          rememberDefault={generalSettingsOf(config).rememberVault}
          onUnlocked={(r, remember) => void onUnlocked(r, remember)}
          onLater={() => {
            const pending = vault.later();
            if (pending) connect(pending, undefined, true);
          }}
        />
      )}
      {editing && (
        <ConnectionEditor
          config={config}
          vault={vault.vault}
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
          previousFingerprint={savedFingerprint(config, prompt.event.host, prompt.event.port)}
          onAnswer={(accepted) => void hostKeys.answer(prompt, accepted)}
        />
      )}
      {passwordFor && (
        <PasswordPrompt
          title={`Password for ${passwordFor.user}@${passwordFor.host}`}
          text={passwordPromptText(passwordFor, vault.vault)}
          onSubmit={(pw) => {
            const c = passwordFor;
            setPasswordFor(null);
            connect(c, pw);
          }}
          onCancel={() => setPasswordFor(null)}
        />
      )}
      {palette && (
        <SnippetPalette
          snippets={snippetsOf(config)}
          target={activeTab ? tabTitle(activeTab.name, activeTab.shellTitle) : null}
          onSend={async (command, run) => {
            const engine = activeTab ? tabs.engineOf(activeTab.id) : null;
            const id = engine?.currentSessionId;
            if (!engine || !id) throw "The terminal has no running session.";
            await terminalCommands.input(id, snippetInput(command, run));
            tabs.focusActive();
          }}
          onClose={() => setPalette(false)}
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
