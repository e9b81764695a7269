// Work the pages hold that is saved nowhere yet (an editor's changed text), so that closing the
// window asks first. Pages stay mounted while the window lives, so only leaving it loses work.

const unsaved = new Map<string, string>();

// `what` names the work ("“/home/me/a.txt”"); null takes the owner's entry away.
export function markUnsaved(owner: string, what: string | null): void {
  if (what) unsaved.set(owner, what);
  else unsaved.delete(owner);
}

export function unsavedWork(): string[] {
  return [...unsaved.values()];
}

// What closing the window asks, or null to close at once: running sessions only when the user
// wants to be asked about them, unsaved work always.
export function quitQuestion(runningSessions: number, askForSessions: boolean, work: string[]): string | null {
  const parts: string[] = [];
  if (work.length === 1) parts.push(`${work[0]} has unsaved changes.`);
  else if (work.length > 1) parts.push(`${work.length} files have unsaved changes: ${work.join(", ")}.`);
  if (runningSessions > 0 && askForSessions) parts.push(`${runningSessions} session${runningSessions === 1 ? " is" : "s are"} still running.`);
  return parts.length ? `${parts.join(" ")} Quit anyway?` : null;
}
