import { useState } from "react";
import { errorText } from "../bridge";
import { appCommands } from "../commands/app";
import { sshCommands } from "../commands/ssh";
import type { SshKeygenResult } from "../types";
import { ErrorLine, Modal } from "./Modal";

function CopyButton(props: { text: string }) {
  const [state, setState] = useState<string | null>(null);
  return (
    <span>
      <button
        type="button"
        onClick={() =>
          appCommands
            .writeClipboard(props.text)
            .then(() => setState("Copied"))
            .catch((e) => setState(errorText(e)))
        }
      >
        Copy
      </button>
      {state && <span className="muted"> {state}</span>}
    </span>
  );
}

export function KeyGenerator(props: { onClose: () => void }) {
  const [keyType, setKeyType] = useState("ed25519");
  const [comment, setComment] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [result, setResult] = useState<SshKeygenResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const generate = async () => {
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      setResult(
        await sshCommands.generateKeypair({
          keyType,
          bits: keyType === "rsa" ? 4096 : 256,
          passphrase: passphrase || null,
          comment: comment || null,
        }),
      );
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title="Generate an SSH key" onClose={props.onClose} wide>
      <form
        className="grid-form"
        onSubmit={(e) => {
          e.preventDefault();
          void generate();
        }}
      >
        <label>
          Type
          <select value={keyType} onChange={(e) => setKeyType(e.target.value)}>
            <option value="ed25519">Ed25519</option>
            <option value="rsa">RSA 4096</option>
          </select>
        </label>
        <label>
          Comment
          <input value={comment} placeholder="me@laptop" onChange={(e) => setComment(e.target.value)} />
        </label>
        <label className="span">
          Passphrase (optional)
          <input type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
        </label>
        <div className="span">
          <ErrorLine text={error} />
        </div>
        <div className="actions span">
          <button type="submit" className="primary" disabled={busy}>
            {busy ? "Generating…" : "Generate"}
          </button>
        </div>
      </form>
      {result && (
        <div className="stack">
          <label>
            Public key <CopyButton text={result.publicKey} />
            <textarea readOnly rows={3} value={result.publicKey} spellCheck={false} />
          </label>
          <label>
            Private key <CopyButton text={result.privateKey} />
            <textarea readOnly rows={8} value={result.privateKey} spellCheck={false} />
          </label>
          <p className="muted">Paste the private key into a connection to keep it in the vault.</p>
        </div>
      )}
    </Modal>
  );
}

export function PublicKeyDeriver(props: { onClose: () => void }) {
  const [privateKey, setPrivateKey] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [publicKey, setPublicKey] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const derive = async () => {
    setError(null);
    setPublicKey(null);
    try {
      setPublicKey(await sshCommands.derivePublicKey(privateKey, passphrase || null));
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <Modal title="Public key from a private key" onClose={props.onClose} wide>
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void derive();
        }}
      >
        <label>
          Private key
          <textarea
            rows={8}
            spellCheck={false}
            value={privateKey}
            placeholder="-----BEGIN OPENSSH PRIVATE KEY-----"
            onChange={(e) => setPrivateKey(e.target.value)}
          />
        </label>
        <label>
          Passphrase (only for an encrypted key)
          <input type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
        </label>
        <ErrorLine text={error} />
        <div className="actions">
          <button type="submit" className="primary">
            Derive
          </button>
        </div>
      </form>
      {publicKey && (
        <label>
          Public key <CopyButton text={publicKey} />
          <textarea readOnly rows={3} value={publicKey} spellCheck={false} />
        </label>
      )}
    </Modal>
  );
}
