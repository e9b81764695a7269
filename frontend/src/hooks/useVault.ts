// The vault as the page knows it: unlocked or not, its entries, and the unlock dialog with
// the connect that waits for it.

import { useCallback, useState } from "react";
import { errorText } from "../bridge";
import { vaultCommands } from "../commands/vault";
import type { VaultState } from "../connections";
import type { ConfigConnection, VashelConfig, VaultEntry, VaultUnlockResult } from "../types";

export type PageVault = VaultState & { isDefaultPassword: boolean };

export function useVault() {
  const [vault, setVault] = useState<PageVault>({ unlocked: false, entries: [], isDefaultPassword: false });
  const [message, setMessage] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  // A connect that waits for the vault to be unlocked first.
  const [afterUnlock, setAfterUnlock] = useState<ConfigConnection | null>(null);

  const autoUnlock = useCallback(async (config: VashelConfig) => {
    try {
      const r = await vaultCommands.autoUnlock(config);
      const unlocked = r.isDefaultPassword || r.isRemembered;
      setVault({ unlocked, entries: r.entries, isDefaultPassword: r.isDefaultPassword });
      setAsking(!unlocked);
    } catch (e) {
      setMessage(errorText(e));
    }
  }, []);

  const askUnlock = useCallback((thenConnect: ConfigConnection | null = null) => {
    if (thenConnect) setAfterUnlock(thenConnect);
    setAsking(true);
  }, []);

  // Both answer the connect that waited, if any.
  const unlocked = useCallback(
    (result: VaultUnlockResult) => {
      setVault({ unlocked: true, entries: result.entries, isDefaultPassword: false });
      setAsking(false);
      setMessage(null);
      setAfterUnlock(null);
      return afterUnlock;
    },
    [afterUnlock],
  );
  const later = useCallback(() => {
    setAsking(false);
    setAfterUnlock(null);
    return afterUnlock;
  }, [afterUnlock]);

  const setEntries = useCallback((entries: VaultEntry[]) => setVault((v) => ({ ...v, entries })), []);
  const passwordChanged = useCallback(() => setVault((v) => ({ ...v, isDefaultPassword: false })), []);

  return { vault, message, setMessage, asking, autoUnlock, askUnlock, unlocked, later, setEntries, passwordChanged };
}
