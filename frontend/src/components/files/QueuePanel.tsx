import { errorText } from "../../bridge";
import { formatSize } from "../../files/listing";
import { bytesDone, formatEta, isFinished } from "../../files/queue";
import { transferQueue, useTransferQueue } from "../../files/queueStore";

const ARROWS = { upload: "↑ upload", download: "↓ download", copy: "→ copy" };

export function QueuePanel(props: { onError: (text: string) => void }) {
  const jobs = useTransferQueue();
  const finished = jobs.filter(isFinished).length;
  const act = (p: Promise<unknown>) => p.catch((e) => props.onError(errorText(e)));
  return (
    <section className="queue-panel" aria-label="Transfer queue">
      <div className="queue-head">
        <strong>Transfers</strong>
        <span className="muted">
          {jobs.length - finished} running, {finished} finished
        </span>
        <span className="spacer" />
        <button disabled={finished === 0} onClick={() => transferQueue.clearFinished()}>
          Clear finished
        </button>
      </div>
      {jobs.length === 0 ? (
        <p className="muted queue-empty">No transfers yet: drag files from one pane to the other, or from the desktop onto a pane.</p>
      ) : (
        <div className="queue-list">
          {jobs.map((job) => {
            const done = bytesDone(job);
            return (
              <div key={job.jobId} className={`queue-job ${job.status}`} data-status={job.status} data-name={job.name ?? ""}>
                <span className="job-name" title={job.resultPath ?? job.name ?? job.jobId}>
                  {job.name ?? job.jobId}
                </span>
                <span className="job-dir muted">{job.direction ? ARROWS[job.direction] : ""}</span>
                <span className="job-bar">
                  <span style={{ width: `${job.progress}%` }} />
                </span>
                <span className="job-bytes">
                  {done !== null && job.totalBytes != null ? `${formatSize(done)} / ${formatSize(job.totalBytes)}` : `${job.progress}%`}
                </span>
                <span className="job-speed muted">{job.bytesPerSecond && !isFinished(job) ? `${formatSize(Math.round(job.bytesPerSecond))}/s` : ""}</span>
                <span className="job-eta muted">{isFinished(job) ? "" : formatEta(job.etaSeconds)}</span>
                <span className={`job-state${job.status === "error" ? " error-text" : ""}`} title={job.message ?? ""}>
                  {job.status === "error" ? job.message : job.status}
                </span>
                <span className="job-actions">
                  {!isFinished(job) && <button onClick={() => void act(transferQueue.cancel(job.jobId))}>Cancel</button>}
                  {(job.status === "error" || job.status === "cancelled") && job.retry && (
                    <button onClick={() => void act(transferQueue.retry(job.jobId))}>Retry</button>
                  )}
                </span>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
