// The self-update flow: check (with whether this installation can update itself), download
// and install with progress, restart; or the download page where it cannot.

import { appCommands } from "./commands/app";

// Where people get a new version by hand; set at build time for a release.
export const DOWNLOAD_PAGE_URL: string =
  (import.meta.env?.VITE_VASHEL_DOWNLOAD_URL as string | undefined) ?? "https://updates.vashel.invalid/download";

export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  body: string;
  date: string | null;
}

export interface CheckResult {
  update: AvailableUpdate | null;
  canInstall: boolean;
}

export interface Progress {
  total: number | null;
  received: number;
  finished: boolean;
}

export const NO_PROGRESS: Progress = { total: null, received: 0, finished: false };

// Folds one progress event ("Started" with the content length, "Progress" with a chunk's
// length, "Finished") into the running state.
export function foldProgress(state: Progress, event: unknown): Progress {
  if (!event || typeof event !== "object") return state;
  const e = event as { event?: unknown; data?: Record<string, unknown> | null };
  switch (e.event) {
    case "Started": {
      const length = e.data?.contentLength;
      return { total: typeof length === "number" ? length : null, received: 0, finished: false };
    }
    case "Progress": {
      const chunk = e.data?.chunkLength;
      return typeof chunk === "number" ? { ...state, received: state.received + chunk } : state;
    }
    case "Finished":
      return { ...state, finished: true };
    default:
      return state;
  }
}

export function progressPercent(p: Progress): number | null {
  if (p.finished) return 100;
  if (!p.total) return null;
  return Math.min(100, Math.floor((p.received * 100) / p.total));
}

export async function checkForUpdate(): Promise<CheckResult> {
  const [found, canInstall] = await Promise.all([
    appCommands.checkForUpdate<AvailableUpdate>(),
    appCommands.updaterSupported(),
  ]);
  return { update: found ?? null, canInstall };
}

export async function downloadAndInstall(onProgress: (p: Progress) => void): Promise<void> {
  let state = NO_PROGRESS;
  const stop = await appCommands.listenUpdaterProgress((event) => {
    state = foldProgress(state, event);
    onProgress(state);
  });
  try {
    await appCommands.downloadAndInstall();
  } finally {
    stop();
  }
}

export const restartApp = () => appCommands.restart();
export const openDownloadPage = () => appCommands.openUrl(DOWNLOAD_PAGE_URL);
