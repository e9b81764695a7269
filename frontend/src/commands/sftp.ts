// SFTP sessions opened under an id of the page's choosing, and their file operations.

import { invoke } from "../bridge";
import type { DirSnapshot } from "../files/types";

export interface SftpConnectArgs {
  sftpId: string;
  host: string;
  port: number;
  username: string;
  securityType: string;
  password?: string | null;
  keyPath?: string | null;
  keyValue?: string | null;
  vaultId?: string | null;
}

function compact(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined && v !== null));
}

export const sftpCommands = {
  connect: (args: SftpConnectArgs) => invoke<void>("sftp_connect", compact({ ...args })),
  disconnect: (sftpId: string) => invoke<void>("sftp_disconnect", { sftpId }),
  // No path lists the login directory.
  listDir: (sftpId: string, path: string | null) => invoke<DirSnapshot>("sftp_list_dir", compact({ sftpId, path })),
  copyToLocal: (sftpId: string, remotePath: string, localDestDir: string, destName?: string | null) =>
    invoke<string>("sftp_copy_to_local", compact({ sftpId, remotePath, localDestDir, destName })),
  copyFromLocal: (sftpId: string, localPath: string, remoteDestDir: string, destName?: string | null) =>
    invoke<string>("sftp_copy_from_local", compact({ sftpId, localPath, remoteDestDir, destName })),
  readTextFile: (sftpId: string, path: string) => invoke<string>("sftp_read_text_file", { sftpId, path }),
  writeTextFile: (sftpId: string, path: string, content: string) =>
    invoke<void>("sftp_write_text_file", { sftpId, path, content }),
  deleteItem: (sftpId: string, path: string) => invoke<void>("sftp_delete_item", { sftpId, path }),
  renameItem: (sftpId: string, path: string, newName: string) =>
    invoke<string>("sftp_rename_item", { sftpId, path, newName }),
  createDir: (sftpId: string, parentPath: string, name: string) =>
    invoke<string>("sftp_create_dir", { sftpId, parentPath, name }),
  createFile: (sftpId: string, parentPath: string, name: string) =>
    invoke<string>("sftp_create_file", { sftpId, parentPath, name }),
  setPermissions: (sftpId: string, path: string, mode: number) =>
    invoke<void>("sftp_set_permissions", { sftpId, path, mode }),
};
