// "Files" on an SSH tab: the tab's saved connection waits here until the files page opens an
// SFTP pane for it.

let pending: string | null = null;

export function requestSftpPane(connectionId: string): void {
  pending = connectionId;
}

export function takeSftpRequest(): string | null {
  const id = pending;
  pending = null;
  return id;
}
