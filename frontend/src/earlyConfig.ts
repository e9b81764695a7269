// The start-up's configuration load, asked for by the entry right after the first terminal so
// that it is answered while the page renders. Taken once: its first-run flag belongs to one load.

import { bridgeAvailable } from "./bridge";
import { configCommands } from "./commands/config";
import type { ConfigLoadResult } from "./types";

let early: Promise<ConfigLoadResult> | null = null;

export function startConfigLoad(): void {
  if (early || !bridgeAvailable()) return;
  early = configCommands.loadWithFirstRunFlag();
  early.catch(() => undefined);
}

// The load the entry started, left for the one who takes it; null when none was started.
export function peekConfigLoad(): Promise<ConfigLoadResult> | null {
  return early;
}

// The load the entry started, else a fresh one.
export function takeConfigLoad(): Promise<ConfigLoadResult> {
  const load = early ?? configCommands.loadWithFirstRunFlag();
  early = null;
  return load;
}
