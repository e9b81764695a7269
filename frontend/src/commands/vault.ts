// The vault: unlocking, its entries (stored inside the configuration) and the master password.

import { invoke } from "../bridge";
import type { VashelConfig, VaultAutoUnlockResult, VaultEntry, VaultUnlockResult } from "../types";

export const vaultCommands = {
  autoUnlock: (config: VashelConfig) => invoke<VaultAutoUnlockResult>("vault_auto_unlock", { config }),
  unlock: (config: VashelConfig, password: string, rememberVault: boolean) =>
    invoke<VaultUnlockResult>("vault_unlock", { config, password, rememberVault }),
  // Seals the entries into the document and saves it; answers the document as stored.
  setEntries: (config: VashelConfig, entries: VaultEntry[]) =>
    invoke<VashelConfig>("vault_set_entries", { config, entries }),
  // A vault still sealed with the generated default password takes no current password.
  changePassword: (config: VashelConfig, currentPassword: string | null, newPassword: string) =>
    invoke<VashelConfig>("vault_change_password", { config, currentPassword, newPassword }),
};
