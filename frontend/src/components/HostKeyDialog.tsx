import { useEffect, useRef, useState } from "react";
import type { FingerprintEvent } from "../types";
import { FormDialog, Modal } from "./Modal";

export function HostKeyDialog(props: {
  event: FingerprintEvent;
  connectionName: string;
  // What was trusted for this host before, for a changed key.
  previousFingerprint: string | null;
  onAnswer: (accepted: boolean) => void;
}) {
  const { event } = props;
  const target = `${event.host}:${event.port}`;
  // The prompt often opens while the Enter that sent the password is still on its way; the
  // keyboard starts on the text, never on a button, so that key answers nothing.
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => body.current?.focus(), []);
  return (
    <Modal title={event.isChanged ? "Host key changed" : "Unknown host key"} onClose={() => props.onAnswer(false)}>
      <div ref={body} tabIndex={-1} className="plain-focus">
        {event.isChanged ? (
          <p className="warn">
            The host key of {target} is not the one saved for it. Someone may be intercepting the connection, or the
            server was reinstalled. Connect only if you know why the key changed.
          </p>
        ) : (
          <p>
            {props.connectionName} ({target}) is not known yet. Check that this fingerprint is the server's before you
            trust it.
          </p>
        )}
        {event.isChanged && props.previousFingerprint && (
          <>
            <div className="muted">Trusted until now:</div>
            <div className="fingerprint">
              <span className="muted">SHA256:</span>
              {props.previousFingerprint}
            </div>
            <div className="muted">Offered now:</div>
          </>
        )}
        <div className="fingerprint">
          {event.keyType && <span className="muted">{event.keyType} </span>}
          <span className="muted">SHA256:</span>
          {event.fingerprint}
        </div>
        <div className="actions">
          <button onClick={() => props.onAnswer(false)}>Refuse</button>
          <button className={event.isChanged ? "danger" : "primary"} onClick={() => props.onAnswer(true)}>
            {event.isChanged ? "Trust the new key" : "Trust and connect"}
          </button>
        </div>
      </div>
    </Modal>
  );
}

// Asks for a secret used for one connect only; nothing is stored.
export function PasswordPrompt(props: {
  title: string;
  text?: string;
  label?: string;
  onSubmit: (password: string) => void;
  onCancel: () => void;
}) {
  const [password, setPassword] = useState("");
  return (
    <FormDialog title={props.title} submitLabel="Connect" error={null} onSubmit={() => props.onSubmit(password)} onCancel={props.onCancel}>
      <p className="muted">{props.text ?? "No password is saved for this connection. It is used for this session only."}</p>
      <label>
        {props.label ?? "Password"}
        <input name="password" type="password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
    </FormDialog>
  );
}
