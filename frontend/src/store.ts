// Saving the configuration from the page. The trusted host keys are written natively
// (ssh_accept_fingerprint, ssh_remove_known_host) while the page holds its own copy of the
// document, so every whole-document save first takes the list as it stands on disk.

import { configCommands } from "./commands/config";
import type { VashelConfig } from "./types";

export async function withStoredKnownHosts(config: VashelConfig): Promise<VashelConfig> {
  try {
    const stored = await configCommands.load();
    return { ...config, knownHosts: stored.knownHosts ?? [] };
  } catch {
    // An unreadable file has no keys to keep; the save reports its own failure.
    return config;
  }
}

export async function saveWholeConfig(config: VashelConfig): Promise<VashelConfig> {
  const next = await withStoredKnownHosts(config);
  await configCommands.save(next);
  return next;
}
