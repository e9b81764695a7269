// The pages of the window besides the terminal tabs. Each names its title-bar button, its
// window title and how it renders from the page context; the app shows the active one.

import { lazy, Suspense, type ReactNode } from "react";
import { terminalSettingsOf } from "./settings";
import type { Theme } from "./themes";
import type { PageVault } from "./hooks/useVault";
import type { ConfigConnection, ShellProfile, VashelConfig, VaultEntry } from "./types";
import { Audit } from "./components/Audit";
import { Database } from "./components/Database";
import { FilesPage } from "./components/files/FilesPage";
import { Forwards } from "./components/Forwards";
import { GitPage } from "./components/git/GitPage";
import { Home } from "./components/Home";
import { Mcp } from "./components/Mcp";
import { Settings } from "./components/Settings";
import { SnippetsPage } from "./components/Snippets";

// The editor and the markdown renderer load with the notes page.
const Notes = lazy(() => import("./components/Notes").then((m) => ({ default: m.Notes })));

export interface PageContext {
  config: VashelConfig;
  vault: PageVault;
  vaultMessage: string | null;
  shells: ShellProfile[];
  themes: Theme[];
  unlockVault(): void;
  openLocal(shell: ShellProfile | null): void;
  connect(c: ConfigConnection): void;
  editConnection(c: ConfigConnection | null, groupId?: string): void;
  saveConfig(next: VashelConfig): Promise<void>;
  // The document as stored by a command that saved it, with the vault entries it sealed.
  stored(next: VashelConfig, entries: VaultEntry[]): void;
  replaceConfig(next: VashelConfig): void;
  passwordChanged(next: VashelConfig): void;
  reloadThemes(): Promise<void>;
}

export interface PageDef {
  id: string;
  // The title-bar button; "start" pages stand before the tabs, "end" pages at the right.
  label: string;
  place: "start" | "end";
  // Null keeps the plain product name.
  windowTitle: string | null;
  render(ctx: PageContext): ReactNode;
}

export const PAGES: PageDef[] = [
  {
    id: "home",
    label: "Connections",
    place: "start",
    windowTitle: null,
    render: (ctx) => (
      <Home
        config={ctx.config}
        vault={ctx.vault}
        shells={ctx.shells}
        defaultShell={terminalSettingsOf(ctx.config).localShell ?? null}
        vaultMessage={ctx.vaultMessage}
        onUnlock={ctx.unlockVault}
        onOpenLocal={ctx.openLocal}
        onConnect={ctx.connect}
        onEdit={ctx.editConnection}
        onSaveConfig={ctx.saveConfig}
        onStored={ctx.stored}
      />
    ),
  },
  {
    id: "forwards",
    label: "Port forwards",
    place: "start",
    windowTitle: "Port forwards",
    render: (ctx) => <Forwards config={ctx.config} onSaveConfig={ctx.saveConfig} />,
  },
  {
    id: "files",
    label: "Files",
    place: "start",
    windowTitle: "Files",
    render: (ctx) => <FilesPage ctx={{ config: ctx.config, vault: ctx.vault, unlockVault: ctx.unlockVault, stored: ctx.stored }} />,
  },
  {
    id: "git",
    label: "Git",
    place: "start",
    windowTitle: "Git",
    render: () => <GitPage />,
  },
  {
    id: "notes",
    label: "Notes",
    place: "start",
    windowTitle: "Notes",
    render: () => (
      <Suspense fallback={<p className="muted page">Loading…</p>}>
        <Notes />
      </Suspense>
    ),
  },
  {
    id: "database",
    label: "Databases",
    place: "end",
    windowTitle: "Databases",
    render: (ctx) => <Database config={ctx.config} vault={ctx.vault} onStored={ctx.stored} onUnlock={ctx.unlockVault} />,
  },
  {
    id: "snippets",
    label: "Snippets",
    place: "end",
    windowTitle: "Snippets",
    render: (ctx) => <SnippetsPage config={ctx.config} onSaveConfig={ctx.saveConfig} />,
  },
  {
    id: "mcp",
    label: "MCP",
    place: "end",
    windowTitle: "MCP server",
    render: (ctx) => <Mcp config={ctx.config} />,
  },
  {
    id: "audit",
    label: "Audit log",
    place: "end",
    windowTitle: "Audit log",
    render: () => <Audit />,
  },
  {
    id: "settings",
    label: "Settings",
    place: "end",
    windowTitle: "Settings",
    render: (ctx) => (
      <Settings
        config={ctx.config}
        shells={ctx.shells}
        themes={ctx.themes}
        isDefaultPassword={ctx.vault.isDefaultPassword}
        onSaveConfig={ctx.saveConfig}
        onConfigReplaced={ctx.replaceConfig}
        onPasswordChanged={ctx.passwordChanged}
        onThemesChanged={ctx.reloadThemes}
      />
    ),
  },
];

export function findPage(id: string): PageDef | null {
  return PAGES.find((p) => p.id === id) ?? null;
}
