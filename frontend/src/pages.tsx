// The pages of the window besides the terminal tabs. Each names its title-bar button, its
// window title and how it renders from the page context; the app shows the active one.
// The terminal workspace, the connections, forwards and snippets come with the entry; every
// other page is a chunk of its own, loaded when it is first opened, so nothing of it runs or
// holds memory before.

import { lazy, Suspense, type ComponentType, type ReactNode } from "react";
import { terminalSettingsOf } from "./settings";
import type { Theme } from "./themes";
import type { PageVault } from "./hooks/useVault";
import type { ConfigConnection, ShellProfile, VashelConfig, VaultEntry } from "./types";
import { Forwards } from "./components/Forwards";
import { Home } from "./components/Home";
import { SnippetsPage } from "./components/Snippets";

// A page component from a module loaded on first render.
function onFirstOpen<P>(load: () => Promise<ComponentType<P>>) {
  return lazy(async () => ({ default: await load() }));
}

const Audit = onFirstOpen(() => import("./components/Audit").then((m) => m.Audit));
const Database = onFirstOpen(() => import("./components/Database").then((m) => m.Database));
const FilesPage = onFirstOpen(() => import("./components/files/FilesPage").then((m) => m.FilesPage));
const GitPage = onFirstOpen(() => import("./components/git/GitPage").then((m) => m.GitPage));
const Mcp = onFirstOpen(() => import("./components/Mcp").then((m) => m.Mcp));
const Notes = onFirstOpen(() => import("./components/Notes").then((m) => m.Notes));
const Settings = onFirstOpen(() => import("./components/Settings").then((m) => m.Settings));

function Loading({ children }: { children: ReactNode }) {
  return <Suspense fallback={<p className="muted page">Loading…</p>}>{children}</Suspense>;
}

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
    render: (ctx) => (
      <Loading>
        <FilesPage ctx={{ config: ctx.config, vault: ctx.vault, unlockVault: ctx.unlockVault, stored: ctx.stored }} />
      </Loading>
    ),
  },
  {
    id: "git",
    label: "Git",
    place: "start",
    windowTitle: "Git",
    render: () => (
      <Loading>
        <GitPage />
      </Loading>
    ),
  },
  {
    id: "notes",
    label: "Notes",
    place: "start",
    windowTitle: "Notes",
    render: () => (
      <Loading>
        <Notes />
      </Loading>
    ),
  },
  {
    id: "database",
    label: "Databases",
    place: "end",
    windowTitle: "Databases",
    render: (ctx) => (
      <Loading>
        <Database config={ctx.config} vault={ctx.vault} onStored={ctx.stored} onUnlock={ctx.unlockVault} />
      </Loading>
    ),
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
    render: (ctx) => (
      <Loading>
        <Mcp config={ctx.config} />
      </Loading>
    ),
  },
  {
    id: "audit",
    label: "Audit log",
    place: "end",
    windowTitle: "Audit log",
    render: () => (
      <Loading>
        <Audit />
      </Loading>
    ),
  },
  {
    id: "settings",
    label: "Settings",
    place: "end",
    windowTitle: "Settings",
    render: (ctx) => (
      <Loading>
        <Settings
          config={ctx.config}
          shells={ctx.shells}
          themes={ctx.themes}
          isDefaultPassword={ctx.vault.isDefaultPassword}
          onSaveConfig={ctx.saveConfig}
          onConfigReplaced={ctx.replaceConfig}
          onPasswordChanged={ctx.passwordChanged}
          onThemesChanged={ctx.reloadThemes}
          startViews={PAGES.map((p) => ({ id: p.id, label: p.label }))}
        />
      </Loading>
    ),
  },
];

export function findPage(id: string): PageDef | null {
  return PAGES.find((p) => p.id === id) ?? null;
}
