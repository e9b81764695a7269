// Plain FTP connections opened under an id of the page's choosing, and their file operations.

import { invoke } from "../bridge";
import type { DirSnapshot, TestResult } from "../files/types";

export interface FtpLogin {
  host: string;
  port: number;
  username: string;
  password?: string | null;
  // A vault entry whose secret is the password.
  vaultId?: string | null;
}

function compact(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined && v !== null));
}

export const ftpCommands = {
  connect: (ftpId: string, login: FtpLogin) => invoke<void>("ftp_connect", compact({ ftpId, ...login })),
  testConnection: (login: FtpLogin) => invoke<TestResult>("ftp_test_connection", compact({ ...login })),
  disconnect: (ftpId: string) => invoke<void>("ftp_disconnect", { ftpId }),
  listDir: (ftpId: string, path: string | null) => invoke<DirSnapshot>("ftp_list_dir", compact({ ftpId, path })),
  downloadFile: (ftpId: string, remotePath: string, localDestDir: string, destName?: string | null) =>
    invoke<string>("ftp_download_file", compact({ ftpId, remotePath, localDestDir, destName })),
  uploadFile: (ftpId: string, localPath: string, remoteDestDir: string, destName?: string | null) =>
    invoke<string>("ftp_upload_file", compact({ ftpId, localPath, remoteDestDir, destName })),
  deleteItem: (ftpId: string, path: string, isDir: boolean) => invoke<void>("ftp_delete_item", { ftpId, path, isDir }),
  renameItem: (ftpId: string, path: string, newName: string) =>
    invoke<string>("ftp_rename_item", { ftpId, path, newName }),
  createDir: (ftpId: string, parentPath: string, name: string) =>
    invoke<string>("ftp_create_dir", { ftpId, parentPath, name }),
  createFile: (ftpId: string, parentPath: string, name: string) =>
    invoke<string>("ftp_create_file", { ftpId, parentPath, name }),
  readTextFile: (ftpId: string, path: string) => invoke<string>("ftp_read_text_file", { ftpId, path }),
  writeTextFile: (ftpId: string, path: string, content: string) =>
    invoke<void>("ftp_write_text_file", { ftpId, path, content }),
};
