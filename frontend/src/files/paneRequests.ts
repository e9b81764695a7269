// A saved connection to open in the files page's right pane ("Files" on an SSH tab, "Connect"
// on an FTP or S3 card): it waits here until the page takes it, also when the page is loaded
// or mounted only afterwards.

let pending: string | null = null;
const listeners = new Set<() => void>();

export function requestPane(connectionId: string): void {
  pending = connectionId;
  for (const listener of [...listeners]) listener();
}

export function takePaneRequest(): string | null {
  const id = pending;
  pending = null;
  return id;
}

// Calls `listener` on each request from now on; the returned function stops it.
export function onPaneRequest(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
