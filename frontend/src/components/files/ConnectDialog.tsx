import { useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { configCommands } from "../../commands/config";
import { ftpCommands } from "../../commands/ftp";
import { s3Commands } from "../../commands/s3";
import { sftpCommands } from "../../commands/sftp";
import { sshCommands } from "../../commands/ssh";
import { vaultCommands } from "../../commands/vault";
import { isSshConnection, savedFingerprint } from "../../connections";
import { newId } from "../../ids";
import { ftpBackend, s3Backend, sftpBackend, type PaneBackend } from "../../files/backends";
import type { PageVault } from "../../hooks/useVault";
import { hostKeyRefusal, keyWantsPassphrase } from "../../session";
import type { ConfigConnection, FingerprintEvent, VashelConfig, VaultEntry } from "../../types";
import { HostKeyDialog, PasswordPrompt } from "../HostKeyDialog";
import { FormDialog } from "../Modal";

type Kind = "sftp" | "ftp" | "s3";
let sessions = 0;
const sessionId = (kind: Kind) => `files-${kind}-${Date.now()}-${++sessions}`;

export interface ConnectContext {
  config: VashelConfig;
  vault: PageVault;
  unlockVault(): void;
  stored(next: VashelConfig, entries: VaultEntry[]): void;
}

function secretOf(vault: PageVault, vaultId: string | null | undefined): string | null {
  if (!vaultId || !vault.unlocked) return null;
  return vault.entries.find((e) => e.id === vaultId)?.secret ?? null;
}

// Saves a new connection with its secret sealed in the vault, never in the record itself.
async function saveWithSecret(ctx: ConnectContext, connection: ConfigConnection, secret: string): Promise<void> {
  if (!ctx.vault.unlocked) throw "The vault is locked: unlock it to save the connection with its secret.";
  const vaultId = newId();
  const entries = [...ctx.vault.entries, { id: vaultId, name: connection.name, secret }];
  const next = { ...ctx.config, connections: [...ctx.config.connections, { ...connection, vaultId }] };
  ctx.stored(await vaultCommands.setEntries(next, entries), entries);
}

function kindOf(c: ConfigConnection | undefined): Kind | null {
  if (!c) return null;
  if (isSshConnection(c)) return "sftp";
  return c.connectionType === "ftp" || c.connectionType === "s3" ? c.connectionType : null;
}

// Connects a saved or new SFTP, FTP or S3 connection for the right pane. With `autoConnect` a
// saved connection that needs nothing typed connects at once; the dialog stays for what must be
// asked (a password, a key's passphrase, an unknown host key) or for the error.
export function ConnectDialog(props: {
  ctx: ConnectContext;
  initial?: Kind;
  initialConnectionId?: string | null;
  autoConnect?: boolean;
  // The remote connection the right pane shows now, which a connect replaces.
  replacing?: string | null;
  onConnected: (b: PaneBackend) => void;
  onCancel: () => void;
}) {
  const { ctx } = props;
  const initialKind = kindOf(ctx.config.connections.find((c) => c.id === props.initialConnectionId)) ?? props.initial ?? "sftp";
  const [kind, setKind] = useState<Kind>(initialKind);
  const savedOf = (k: Kind) => ctx.config.connections.filter((c) => (k === "sftp" ? isSshConnection(c) : c.connectionType === k));
  // The first saved connection of the kind is chosen to begin with.
  const [savedId, setSavedId] = useState(() => props.initialConnectionId ?? savedOf(initialKind)[0]?.id ?? "");
  const [password, setPassword] = useState("");
  const [host, setHost] = useState("");
  const [port, setPort] = useState("21");
  const [user, setUser] = useState("");
  const [endpoint, setEndpoint] = useState("");
  const [region, setRegion] = useState("us-east-1");
  const [bucket, setBucket] = useState("");
  const [accessKey, setAccessKey] = useState("");
  const [saveAs, setSaveAs] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // A key's passphrase asked for after a refused key login; used for this connect only.
  const [passphrase, setPassphrase] = useState<{ again: boolean; failure: string } | null>(null);
  const [trust, setTrust] = useState<FingerprintEvent | null>(null);
  // The SFTP id and the passphrase of the last try, for the connect after a trusted key.
  const last = useRef<{ id: string; secret: string | undefined }>({ id: sessionId("sftp"), secret: undefined });

  const saved = savedOf(kind);
  const chosen = saved.find((c) => c.id === savedId) ?? null;
  // A saved secret is used from the vault; without one the dialog asks for it.
  const needsPassword = chosen ? (kind !== "sftp" || chosen.securityType !== "key") && !secretOf(ctx.vault, chosen.vaultId) : kind !== "sftp";

  const connect = async (secret: string | undefined): Promise<PaneBackend> => {
    if (kind === "sftp") {
      if (!chosen) throw "Choose a saved connection.";
      const id = last.current.id;
      const hasSecret = !!secretOf(ctx.vault, chosen.vaultId);
      await sftpCommands.connect({
        sftpId: id,
        host: chosen.host,
        port: chosen.port,
        username: chosen.user,
        securityType: chosen.securityType === "key" ? "key" : "password",
        keyPath: chosen.keyPath ?? null,
        vaultId: hasSecret ? chosen.vaultId : null,
        password: secret ?? (password || null),
      });
      return sftpBackend(id, `${chosen.user}@${chosen.host}`);
    }
    if (kind === "ftp") {
      const login = chosen
        ? {
            host: chosen.ftpHost ?? chosen.host,
            port: chosen.ftpPort ?? chosen.port,
            username: chosen.ftpUser ?? chosen.user,
            vaultId: secretOf(ctx.vault, chosen.vaultId) ? chosen.vaultId : null,
            password: password || null,
          }
        : { host: host.trim(), port: Number(port), username: user.trim(), password };
      if (!login.host) throw "Give the server's host.";
      if (!Number.isInteger(login.port) || login.port < 1 || login.port > 65535) throw "The port is a number from 1 to 65535.";
      const id = sessionId("ftp");
      await ftpCommands.connect(id, login);
      if (!chosen && saveAs.trim()) {
        const record: ConfigConnection = {
          id: newId(),
          name: saveAs.trim(),
          host: login.host,
          port: login.port,
          user: login.username,
          securityType: "password",
          connectionType: "ftp",
          ftpHost: login.host,
          ftpPort: login.port,
          ftpUser: login.username,
        };
        await saveWithSecret(ctx, record, password);
      }
      return ftpBackend(id, `ftp://${login.username}@${login.host}`);
    }
    const secretKey = chosen ? (secretOf(ctx.vault, chosen.vaultId) ?? (password || null)) : password;
    if (secretKey === null) {
      if (!ctx.vault.unlocked) ctx.unlockVault();
      throw ctx.vault.unlocked ? "Give the secret key." : "The secret key is kept in the vault: unlock it first.";
    }
    const conn = chosen
      ? { endpoint: chosen.s3Endpoint ?? "", region: chosen.s3Region ?? "", accessKey: chosen.s3AccessKey ?? "", secretKey, bucket: chosen.s3Bucket ?? "" }
      : { endpoint: endpoint.trim(), region: region.trim(), accessKey: accessKey.trim(), secretKey, bucket: bucket.trim() };
    if (!conn.endpoint || !conn.bucket) throw "Give the endpoint and the bucket.";
    // A first listing proves the endpoint, the credentials and the bucket.
    await s3Commands.listDir(conn, null, { maxKeys: 1 });
    if (!chosen && saveAs.trim()) {
      const record: ConfigConnection = {
        id: newId(),
        name: saveAs.trim(),
        host: conn.endpoint,
        port: 443,
        user: conn.accessKey,
        securityType: "password",
        connectionType: "s3",
        s3Endpoint: conn.endpoint,
        s3Region: conn.region,
        s3Bucket: conn.bucket,
        s3AccessKey: conn.accessKey,
      };
      await saveWithSecret(ctx, record, secretKey);
    }
    return s3Backend(conn, `s3://${conn.bucket}`);
  };

  const field = (label: string, value: string, set: (v: string) => void, type = "text") => (
    <label>
      {label}
      <input type={type} value={value} onChange={(e) => set(e.target.value)} spellCheck={false} />
    </label>
  );

  const attempt = async (secret?: string) => {
    last.current.secret = secret;
    setBusy(true);
    setError(null);
    try {
      props.onConnected(await connect(secret));
    } catch (e) {
      const text = errorText(e);
      console.warn(`[files] ${kind} connection failed: ${text}`);
      const refused = kind === "sftp" ? hostKeyRefusal(text) : null;
      if (refused) setTrust(refused);
      else if (kind === "sftp" && keyWantsPassphrase(chosen?.securityType, text)) setPassphrase({ again: secret !== undefined, failure: text });
      else setError(text);
    } finally {
      setBusy(false);
    }
  };

  // Stores the key as a terminal's trust does, takes it into the page's copy of the known
  // hosts, and connects again.
  const answerTrust = async (event: FingerprintEvent, accepted: boolean) => {
    setTrust(null);
    if (!accepted) {
      setError(`Not connected: the host key of ${event.host}:${event.port} was not trusted.`);
      return;
    }
    try {
      await sshCommands.acceptFingerprint({
        sessionId: `sftp-trust:${last.current.id}`,
        accepted: true,
        host: event.host,
        port: event.port,
        fingerprint: event.fingerprint,
      });
      const fresh = await configCommands.load();
      ctx.stored({ ...ctx.config, knownHosts: fresh.knownHosts ?? [] }, ctx.vault.entries);
    } catch (e) {
      setError(errorText(e));
      return;
    }
    await attempt(last.current.secret);
  };

  const started = useRef(false);
  useEffect(() => {
    if (started.current || !props.autoConnect || !chosen || needsPassword) return;
    started.current = true;
    void attempt();
  }, []);

  if (trust) {
    return (
      <HostKeyDialog
        event={trust}
        connectionName={chosen?.name ?? trust.host}
        previousFingerprint={savedFingerprint(ctx.config, trust.host, trust.port)}
        onAnswer={(accepted) => void answerTrust(trust, accepted)}
      />
    );
  }
  if (passphrase && chosen) {
    return (
      <PasswordPrompt
        title={`Passphrase for the key of ${chosen.user}@${chosen.host}`}
        text={
          passphrase.again
            ? "The passphrase was not accepted. It is used for this connection only."
            : "The key is protected by a passphrase. It is used for this connection only."
        }
        label="Passphrase"
        onSubmit={(p) => {
          setPassphrase(null);
          void attempt(p);
        }}
        onCancel={() => {
          setError(passphrase.failure);
          setPassphrase(null);
        }}
      />
    );
  }

  return (
    <FormDialog
      title="Open a connection in the right pane"
      submitLabel={busy ? "Connecting…" : "Connect"}
      busy={busy}
      error={error}
      onCancel={props.onCancel}
      onSubmit={() => void attempt()}
    >
      {props.replacing && <p className="warn">Connecting replaces the right pane's connection to {props.replacing}.</p>}
      <div className="split" role="tablist">
        {(["sftp", "ftp", "s3"] as Kind[]).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={kind === k} className={kind === k ? "primary" : undefined} onClick={() => {
              setKind(k);
              setSavedId(savedOf(k)[0]?.id ?? "");
              setError(null);
            }}>
            {k.toUpperCase()}
          </button>
        ))}
      </div>
      <label>
        Saved connection
        <select autoFocus aria-label="Saved connection" value={savedId} onChange={(e) => setSavedId(e.target.value)}>
          <option value="">{kind === "sftp" ? "Choose…" : "New (fill in below)"}</option>
          {saved.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      </label>
      {kind === "ftp" && !chosen && (
        <>
          {field("Host", host, setHost)}
          {field("Port", port, setPort)}
          {field("User", user, setUser)}
          <p className="muted">Plain FTP: the password and the files travel unencrypted.</p>
        </>
      )}
      {kind === "s3" && !chosen && (
        <>
          {field("Endpoint", endpoint, setEndpoint)}
          {field("Region", region, setRegion)}
          {field("Bucket", bucket, setBucket)}
          {field("Access key", accessKey, setAccessKey)}
        </>
      )}
      {needsPassword && field(kind === "s3" ? "Secret key" : "Password", password, setPassword, "password")}
      {kind !== "sftp" && !chosen && (
        <>
          {field("Save as connection (name; the secret goes into the vault)", saveAs, setSaveAs)}
          {saveAs.trim() && !ctx.vault.unlocked && <div className="warn">The vault is locked: unlock it to save the secret.</div>}
        </>
      )}
    </FormDialog>
  );
}
