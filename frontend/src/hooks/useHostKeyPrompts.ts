// Host-key questions from connecting tabs, asked one at a time in arrival order.

import { useCallback, useState } from "react";
import { errorText } from "../bridge";
import { sshCommands } from "../commands/ssh";
import type { FingerprintEvent } from "../types";

export interface HostKeyPrompt {
  tabId: string;
  sessionId: string;
  event: FingerprintEvent;
}

export function useHostKeyPrompts(opts: {
  // A trusted key was saved natively.
  onTrusted: () => Promise<void>;
  onError: (text: string) => void;
  focusTab: (tabId: string) => void;
}) {
  const [prompts, setPrompts] = useState<HostKeyPrompt[]>([]);
  const { onTrusted, onError, focusTab } = opts;

  const ask = useCallback((tabId: string, sessionId: string, event: FingerprintEvent) => {
    setPrompts((prev) => [...prev, { tabId, sessionId, event }]);
  }, []);
  const dropTab = useCallback((tabId: string) => setPrompts((prev) => prev.filter((p) => p.tabId !== tabId)), []);

  const answer = useCallback(
    async (p: HostKeyPrompt, accepted: boolean) => {
      setPrompts((prev) => prev.filter((x) => x !== p));
      // The keyboard goes back to the terminal the question came from.
      focusTab(p.tabId);
      try {
        await sshCommands.acceptFingerprint({
          sessionId: p.sessionId,
          accepted,
          host: p.event.host,
          port: p.event.port,
          fingerprint: p.event.fingerprint,
        });
        if (accepted) await onTrusted();
      } catch (e) {
        onError(errorText(e));
      }
    },
    [onTrusted, onError, focusTab],
  );

  return { current: prompts[0] ?? null, ask, dropTab, answer };
}
