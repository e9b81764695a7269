import { useState } from "react";
import { errorText } from "../bridge";
import { vaultCommands } from "../commands/vault";
import { withStoredKnownHosts } from "../store";
import type { VashelConfig, VaultUnlockResult } from "../types";
import { ErrorLine, FormDialog } from "./Modal";

// The vault answers a wrong password with a code, shown to the user as a sentence.
export function vaultErrorText(text: string, wrongPassword: string): string {
  return text === "wrong_password" ? wrongPassword : text;
}

export function UnlockDialog(props: {
  config: VashelConfig;
  rememberDefault: boolean;
  onUnlocked: (result: VaultUnlockResult, remember: boolean) => void;
  onLater: () => void;
}) {
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(props.rememberDefault);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const unlock = async () => {
    setBusy(true);
    setError(null);
    try {
      const result = await vaultCommands.unlock(props.config, password, remember);
      props.onUnlocked(result, remember);
    } catch (e) {
      const text = errorText(e);
      setError(vaultErrorText(text, "Wrong master password"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <FormDialog
      title="Unlock the vault"
      submitLabel="Unlock"
      cancelLabel="Later"
      busy={busy}
      error={error}
      onSubmit={() => void unlock()}
      onCancel={props.onLater}
    >
      <p className="muted">Saved passwords and keys are sealed with your master password.</p>
      <label>
        Master password
        <input type="password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
      <label className="check">
        <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
        Remember on this computer for 30 days
      </label>
    </FormDialog>
  );
}

export function MasterPasswordForm(props: {
  config: VashelConfig;
  isDefaultPassword: boolean;
  onChanged: (config: VashelConfig) => void;
}) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);

  const submit = async () => {
    setError(null);
    setDone(false);
    if (next !== again) {
      setError("The new passwords do not match");
      return;
    }
    if (!next) {
      setError("The new password must not be empty");
      return;
    }
    try {
      const updated = await vaultCommands.changePassword(
        await withStoredKnownHosts(props.config),
        props.isDefaultPassword ? null : current,
        next,
      );
      setCurrent("");
      setNext("");
      setAgain("");
      setDone(true);
      props.onChanged(updated);
    } catch (e) {
      const text = errorText(e);
      setError(vaultErrorText(text, "The current password is wrong"));
    }
  };

  return (
    <form
      className="stack"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      {!props.isDefaultPassword && (
        <label>
          Current master password
          <input type="password" value={current} onChange={(e) => setCurrent(e.target.value)} />
        </label>
      )}
      <label>
        New master password
        <input type="password" value={next} onChange={(e) => setNext(e.target.value)} />
      </label>
      <label>
        Repeat the new password
        <input type="password" value={again} onChange={(e) => setAgain(e.target.value)} />
      </label>
      <ErrorLine text={error} />
      {done && <div className="ok">Master password saved.</div>}
      <div className="actions">
        <button type="submit" className="primary">
          {props.isDefaultPassword ? "Set master password" : "Change master password"}
        </button>
      </div>
    </form>
  );
}
