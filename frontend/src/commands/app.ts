// The application itself: clipboard, links, version, self-update, menu events.

import { invoke, listen, listenAll, type Unlisten } from "../bridge";

const UPDATER_PROGRESS_EVENT = "vashel://updater-progress";

export interface MenuHandlers {
  newTab(): void;
  newConnection(): void;
  quitRequested(): void;
}

export const appCommands = {
  writeClipboard: (text: string) => invoke<void>("clipboard_write", { text }),
  openUrl: (url: string) => invoke<void>("open_url", { url }),
  version: () => invoke<string>("plugin:app|version"),
  updaterSupported: () => invoke<boolean>("updater_supported"),
  checkForUpdate: <T>() => invoke<T | null>("plugin:updater|check"),
  downloadAndInstall: () => invoke<void>("plugin:updater|download_and_install"),
  listenUpdaterProgress: (handler: (event: unknown) => void) => listen(UPDATER_PROGRESS_EVENT, handler),
  restart: () => invoke<void>("plugin:process|restart"),
  listenMenu: (h: MenuHandlers): Promise<Unlisten> =>
    listenAll([
      ["menu-new-tab", () => h.newTab()],
      ["menu-new-connection", () => h.newConnection()],
      ["app-quit-requested", () => h.quitRequested()],
    ]),
};
