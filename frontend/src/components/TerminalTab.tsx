import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import {
  TerminalEngine,
  type SessionSpec,
  type SessionState,
  type TerminalLook,
} from "../terminal";
import { wantsPassphrase } from "../session";
import type { FingerprintEvent } from "../types";
import { ContextMenu } from "./ContextMenu";
import { PasswordPrompt } from "./HostKeyDialog";

export function TerminalTab(props: {
  tabId: string;
  spec: SessionSpec;
  look: TerminalLook;
  active: boolean;
  describe: string;
  onTitle: (tabId: string, title: string) => void;
  onState: (tabId: string, state: SessionState) => void;
  onFingerprint: (tabId: string, sessionId: string, e: FingerprintEvent) => void;
  onOsDetected?: (tabId: string, text: string) => void;
  withShell?: (shell: string, create: () => Promise<void>) => Promise<void>;
  register: (tabId: string, engine: TerminalEngine | null) => void;
  onClose: (tabId: string) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const engine = useRef<TerminalEngine | null>(null);
  const [state, setState] = useState<SessionState>({ phase: "starting", message: null });
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [passphraseDismissed, setPassphraseDismissed] = useState<SessionState | null>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    if (!host.current) return;
    const e = new TerminalEngine(host.current, latest.current.look, latest.current.spec, {
      onTitle: (t) => latest.current.onTitle(latest.current.tabId, t),
      onState: (s) => {
        setState(s);
        latest.current.onState(latest.current.tabId, s);
      },
      onFingerprint: (sid, ev) => latest.current.onFingerprint(latest.current.tabId, sid, ev),
      onOsDetected: (t) => latest.current.onOsDetected?.(latest.current.tabId, t),
      withShell: (shell, create) => (latest.current.withShell ? latest.current.withShell(shell, create) : create()),
    });
    engine.current = e;
    latest.current.register(latest.current.tabId, e);
    void e.start();
    return () => {
      latest.current.register(latest.current.tabId, null);
      engine.current = null;
      void e.dispose();
    };
  }, []);

  useEffect(() => {
    engine.current?.applyLook(props.look);
  }, [props.look]);

  useEffect(() => {
    if (props.active) {
      const t = setTimeout(() => {
        engine.current?.refit();
        engine.current?.focus();
      }, 0);
      return () => clearTimeout(t);
    }
  }, [props.active]);

  const closeMenu = useCallback(() => {
    setMenu(null);
    engine.current?.focus();
  }, []);

  const copy = async () => {
    try {
      if (!(await engine.current?.copySelection())) setNotice("Nothing is selected");
    } catch (e) {
      setNotice(errorText(e));
    }
  };
  const paste = async () => {
    try {
      await engine.current?.pasteFromClipboard();
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), 4000);
    return () => clearTimeout(t);
  }, [notice]);

  const reconnect = (passphrase?: string) => {
    const e = engine.current;
    if (!e) return;
    void e.reconnect(passphrase);
    e.focus();
  };
  const connection = engine.current?.connection ?? null;
  const askPassphrase = props.active && wantsPassphrase(state, connection) && passphraseDismissed !== state;
  const hadPassphrase = !!connection?.password;

  const overlay =
    state.phase === "connecting" || state.phase === "error" || state.phase === "ended" ? state.phase : null;

  return (
    <div className="terminal-pane" style={{ display: props.active ? "flex" : "none" }}>
      <div
        className="terminal-host"
        ref={host}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu({ x: e.clientX, y: e.clientY });
        }}
        onClick={() => setMenu(null)}
      />
      {overlay === "connecting" && (
        <div className="terminal-status">
          <span className="spinner" /> Connecting to {props.describe}…
          {state.message && <span className="muted"> {state.message}</span>}
          <button onClick={() => props.onClose(props.tabId)}>Cancel</button>
        </div>
      )}
      {(overlay === "error" || overlay === "ended") && (
        <div className={overlay === "error" ? "terminal-status failed" : "terminal-status"}>
          <span>
            {overlay === "error" ? (state.message ?? "The session failed.") : (state.message ?? "The session has ended.")}
          </span>
          <button className="primary" onClick={() => reconnect()}>
            {props.spec.kind === "local" ? "Restart" : "Reconnect"}
          </button>
          <button onClick={() => props.onClose(props.tabId)}>Close tab</button>
        </div>
      )}
      {state.phase === "ready" && state.message && <div className="terminal-status failed">{state.message}</div>}
      {notice && <div className="toast">{notice}</div>}
      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          onClose={closeMenu}
          items={[
            { label: "Copy", run: () => void copy() },
            { label: "Paste", run: () => void paste() },
            { label: "Select all", run: () => engine.current?.term.selectAll() },
            { label: "Clear", run: () => engine.current?.term.clear() },
          ]}
        />
      )}
      {askPassphrase && connection && (
        <PasswordPrompt
          title={`Passphrase for the key of ${connection.user}@${connection.host}`}
          text={
            hadPassphrase
              ? "The passphrase was not accepted. It is used for this connection only."
              : "The key is protected by a passphrase. It is used for this connection only."
          }
          label="Passphrase"
          onSubmit={(passphrase) => reconnect(passphrase)}
          onCancel={() => setPassphraseDismissed(state)}
        />
      )}
    </div>
  );
}
