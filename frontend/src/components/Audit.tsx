// The audit log, newest first, with a text filter and a clear that asks first; below it the
// account's device token and the account console.

import { useEffect, useMemo, useState } from "react";
import { errorText } from "../bridge";
import { appCommands } from "../commands/app";
import { accountCommands, auditCommands, type AuditEvent } from "../commands/audit";
import { ConfirmDialog, ErrorLine } from "./Modal";
import { usePageShown } from "./PageSlots";

function matches(e: AuditEvent, q: string): boolean {
  if (!q) return true;
  return [e.event, e.user, e.host, e.detail, e.sessionId ?? ""].some((t) => t.toLowerCase().includes(q));
}

function when(ts: number): string {
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? String(ts) : d.toLocaleString();
}

function Account() {
  const [token, setToken] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [consoleUrl, setConsoleUrl] = useState<string>("");
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);

  const run = async (work: () => Promise<void>) => {
    setError(null);
    setDone(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    }
  };

  useEffect(() => {
    void run(async () => {
      setToken(await accountCommands.readToken());
      setConsoleUrl(await accountCommands.consoleUrl());
    });
  }, []);

  return (
    <section className="audit-account">
      <h2>Account</h2>
      <p className="muted">
        The device token links this computer to your account. It is kept in ~/.vashel/device-token, readable by you only.
      </p>
      <p>{token ? "A device token is stored." : "No device token is stored."}</p>
      <form
        className="audit-token"
        onSubmit={(e) => {
          e.preventDefault();
          if (!draft) return;
          void run(async () => {
            await accountCommands.writeToken(draft);
            setToken(await accountCommands.readToken());
            setDraft("");
            setDone("Device token saved.");
          });
        }}
      >
        <input type="password" aria-label="Device token" placeholder="Paste a device token" value={draft} onChange={(e) => setDraft(e.target.value)} autoComplete="off" />
        <button type="submit" className="primary" disabled={!draft}>
          Save token
        </button>
        <button
          type="button"
          disabled={!token}
          onClick={() =>
            void run(async () => {
              await accountCommands.deleteToken();
              setToken(null);
              setDone("Device token removed.");
            })
          }
        >
          Remove token
        </button>
        {consoleUrl && (
          <button type="button" onClick={() => void run(() => appCommands.openUrl(consoleUrl))}>
            Open account console
          </button>
        )}
      </form>
      {done && <div className="ok">{done}</div>}
      <ErrorLine text={error} />
    </section>
  );
}

export function Audit() {
  const [events, setEvents] = useState<AuditEvent[]>([]);
  const [filter, setFilter] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);

  const load = async () => {
    try {
      setEvents(await auditCommands.read());
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };

  // Read again each time the page is shown: the log grows while other pages are in front.
  const pageShown = usePageShown();
  useEffect(() => {
    if (pageShown) void load();
  }, [pageShown]);

  const q = filter.trim().toLowerCase();
  const shown = useMemo(() => events.filter((e) => matches(e, q)), [events, q]);

  return (
    <div className="page audit">
      <h1>Audit log</h1>
      <div className="home-bar">
        <input className="search" placeholder="Filter events" aria-label="Filter events" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <button onClick={() => void load()}>Refresh</button>
        <button className="danger" disabled={events.length === 0} onClick={() => setConfirming(true)}>
          Clear log
        </button>
      </div>
      <ErrorLine text={error} />
      <p className="muted">
        {shown.length === events.length ? `${events.length} events` : `${shown.length} of ${events.length} events`}, newest first.
      </p>
      <table className="table audit-table">
        <thead>
          <tr>
            <th>Time</th>
            <th>Event</th>
            <th>User</th>
            <th>Host</th>
            <th>Detail</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((e, i) => (
            <tr key={`${e.ts}-${i}`}>
              <td className="nowrap">{when(e.ts)}</td>
              <td className="mono">{e.event}</td>
              <td>{e.user}</td>
              <td>{e.host}</td>
              <td>{e.detail}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <Account />
      {confirming && (
        <ConfirmDialog
          title="Clear the audit log"
          text="Remove every event from the audit log? This cannot be undone."
          confirmLabel="Clear"
          onConfirm={async () => {
            setConfirming(false);
            try {
              await auditCommands.clear();
              await load();
            } catch (e) {
              setError(errorText(e));
            }
          }}
          onCancel={() => setConfirming(false)}
        />
      )}
    </div>
  );
}
