// Watches of local directories under ids of the page's choosing, and the window's file drops.

import { invoke, listen, listenAll, type Unlisten } from "../bridge";
import type { DragPosition } from "../files/types";

export interface DropHandlers {
  enter(paths: string[], position: DragPosition): void;
  over(position: DragPosition): void;
  drop(paths: string[], position: DragPosition): void;
  leave(): void;
}

interface DragPayload {
  paths?: unknown;
  position?: { x?: unknown; y?: unknown };
}

function positionOf(p: DragPayload | null): DragPosition | null {
  const x = p?.position?.x;
  const y = p?.position?.y;
  return typeof x === "number" && typeof y === "number" ? { x, y } : null;
}

function pathsOf(p: DragPayload | null): string[] | null {
  return Array.isArray(p?.paths) && p.paths.every((s) => typeof s === "string") ? (p.paths as string[]) : null;
}

export const watchCommands = {
  // A watch with an id already watching replaces it.
  start: (path: string, watchId: string) => invoke<void>("start_watch_dir", { path, watchId }),
  stop: (watchId: string) => invoke<void>("stop_watch_dir", { watchId }),
  // Says only that something in the directory changed.
  listen: (watchId: string, onChange: () => void): Promise<Unlisten> => listen(`fs-change:${watchId}`, () => onChange()),
  // Files dragged onto the window from the desktop.
  listenDrops: (h: DropHandlers): Promise<Unlisten> =>
    listenAll([
      [
        "vashel://drag-enter",
        (p: DragPayload) => {
          const paths = pathsOf(p);
          const pos = positionOf(p);
          if (paths && pos) h.enter(paths, pos);
        },
      ],
      [
        "vashel://drag-over",
        (p: DragPayload) => {
          const pos = positionOf(p);
          if (pos) h.over(pos);
        },
      ],
      [
        "vashel://drag-drop",
        (p: DragPayload) => {
          const paths = pathsOf(p);
          const pos = positionOf(p);
          if (paths && pos) h.drop(paths, pos);
        },
      ],
      ["vashel://drag-leave", () => h.leave()],
    ]),
};
