import { useEffect, useState } from "react";
import { errorText } from "../bridge";
import { appCommands } from "../commands/app";
import {
  checkForUpdate,
  downloadAndInstall,
  NO_PROGRESS,
  openDownloadPage,
  progressPercent,
  restartApp,
  type CheckResult,
  type Progress,
} from "../updates";
import { ErrorLine } from "./Modal";

type Phase = "idle" | "checking" | "checked" | "installing" | "installed";

export function Updates() {
  const [version, setVersion] = useState<string | null>(null);
  const [phase, setPhase] = useState<Phase>("idle");
  const [result, setResult] = useState<CheckResult | null>(null);
  const [progress, setProgress] = useState<Progress>(NO_PROGRESS);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    appCommands
      .version()
      .then(setVersion)
      .catch(() => undefined);
  }, []);

  const run = async (work: () => Promise<void>, onError: Phase) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
      setPhase(onError);
    }
  };

  const check = () =>
    run(async () => {
      setPhase("checking");
      setResult(await checkForUpdate());
      setPhase("checked");
    }, "idle");

  const install = () =>
    run(async () => {
      setPhase("installing");
      setProgress(NO_PROGRESS);
      await downloadAndInstall(setProgress);
      setPhase("installed");
    }, "checked");

  const percent = progressPercent(progress);
  const update = result?.update ?? null;
  return (
    <div className="stack narrow">
      <p>Vashel {version ?? ""}</p>
      <div className="actions left">
        <button onClick={() => void check()} disabled={phase === "checking" || phase === "installing"}>
          {phase === "checking" ? "Checking…" : "Check for updates"}
        </button>
      </div>
      <ErrorLine text={error} />
      {phase !== "idle" && phase !== "checking" && result && !update && <p className="ok">Vashel is up to date.</p>}
      {update && (
        <div className="stack">
          <h3>Version {update.version} is available</h3>
          {update.body && <pre className="notes">{update.body}</pre>}
          {result?.canInstall ? (
            <>
              {phase === "checked" && (
                <div className="actions left">
                  <button className="primary" onClick={() => void install()}>
                    Download and install
                  </button>
                </div>
              )}
              {phase === "installing" && (
                <div className="progress" role="progressbar" aria-valuenow={percent ?? undefined}>
                  <div style={{ width: `${percent ?? 5}%` }} />
                </div>
              )}
              {phase === "installed" && (
                <div className="actions left">
                  <span className="ok">The update is installed.</span>
                  <button className="primary" onClick={() => restartApp().catch((e) => setError(errorText(e)))}>
                    Restart now
                  </button>
                </div>
              )}
            </>
          ) : (
            <div className="actions left">
              <span className="muted">This installation cannot update itself.</span>
              <button onClick={() => openDownloadPage().catch((e) => setError(errorText(e)))}>Open the download page</button>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
