import { useState } from "react";
import { errorText } from "../../bridge";
import { formatSize, formatTime } from "../../files/listing";
import type { DirEntry } from "../../files/types";
import { FormDialog } from "../Modal";

// One text asked for in a dialog; the action's failure is shown in the dialog, in the
// system's own words.
export function TextPrompt(props: {
  title: string;
  label: string;
  initial: string;
  submitLabel: string;
  validate?: (value: string) => string | null;
  onSubmit: (value: string) => Promise<void>;
  onClose: () => void;
}) {
  const [value, setValue] = useState(props.initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <FormDialog
      title={props.title}
      submitLabel={props.submitLabel}
      busy={busy}
      error={error}
      onCancel={props.onClose}
      onSubmit={async () => {
        const problem = props.validate?.(value) ?? (value.trim() ? null : `${props.label} is empty.`);
        if (problem) {
          setError(problem);
          return;
        }
        setBusy(true);
        try {
          await props.onSubmit(value);
          props.onClose();
        } catch (e) {
          setError(errorText(e));
        } finally {
          setBusy(false);
        }
      }}
    >
      <label>
        {props.label}
        <input
          autoFocus
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onFocus={(e) => {
            // Renames select the name without its extension.
            const dot = e.target.value.lastIndexOf(".");
            e.target.setSelectionRange(0, dot > 0 ? dot : e.target.value.length);
          }}
        />
      </label>
    </FormDialog>
  );
}

export type ConflictAnswer = { action: "overwrite" | "skip" | "rename"; applyToAll: boolean } | null;

// "x already exists": overwrite, skip or rename, once or for all that follow.
// The two items' sizes and times, where the listings know them.
export interface ConflictSides {
  incoming: DirEntry | null;
  existing: DirEntry | null;
}

export function ConflictDialog(props: { name: string; more: boolean; sides?: ConflictSides; onAnswer: (a: ConflictAnswer) => void }) {
  const [all, setAll] = useState(false);
  const answer = (action: "overwrite" | "skip" | "rename") => props.onAnswer({ action, applyToAll: all });
  const side = (label: string, e: DirEntry | null) =>
    e && (
      <tr>
        <td className="muted">{label}</td>
        <td>{e.isDir ? "folder" : formatSize(e.size)}</td>
        <td>{formatTime(e.modifiedMs)}</td>
      </tr>
    );
  return (
    <FormDialog title="The item exists" submitLabel="Overwrite" error={null} onCancel={() => props.onAnswer(null)} onSubmit={() => answer("overwrite")}>
      <p>
        “{props.name}” already exists in the target folder.
      </p>
      {props.sides && (props.sides.incoming || props.sides.existing) && (
        <table className="conflict-sides">
          <tbody>
            {side("New", props.sides.incoming)}
            {side("Existing", props.sides.existing)}
          </tbody>
        </table>
      )}
      {props.more && (
        <label className="check">
          <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} /> Apply to all conflicts
        </label>
      )}
      <div className="actions left">
        <button type="button" onClick={() => answer("skip")}>
          Skip
        </button>
        <button type="button" onClick={() => answer("rename")}>
          Keep both (rename)
        </button>
      </div>
    </FormDialog>
  );
}
