// The user's own file system: listing, file operations, the text editor's reads and writes,
// and previews.

import { invoke } from "../bridge";
import type { DirEntry, DirSnapshot, FileData } from "../files/types";

const withOpt = (args: Record<string, unknown>, key: string, value: unknown) =>
  value === undefined || value === null ? args : { ...args, [key]: value };

export const localFileCommands = {
  // No path lists the home directory.
  listDir: (path: string | null) => invoke<DirSnapshot>("transfer_list_local_dir", withOpt({}, "path", path)),
  statItems: (paths: string[]) => invoke<DirEntry[]>("transfer_stat_items", { paths }),
  copyItem: (sourcePath: string, destinationDir: string, destName?: string | null) =>
    invoke<string>("transfer_copy_local_item", withOpt({ sourcePath, destinationDir }, "destName", destName)),
  deleteItem: (path: string) => invoke<void>("transfer_delete_item", { path }),
  renameItem: (path: string, newName: string) => invoke<string>("transfer_rename_item", { path, newName }),
  createDir: (parentPath: string, name: string) => invoke<string>("transfer_create_dir", { parentPath, name }),
  createFile: (parentPath: string, name: string) => invoke<string>("transfer_create_file", { parentPath, name }),
  setPermissions: (path: string, mode: number) => invoke<void>("transfer_set_permissions", { path, mode }),
  readTextFile: (path: string) => invoke<string>("transfer_read_text_file", { path }),
  // The encoding read by readFileData; none writes UTF-8.
  writeTextFile: (path: string, content: string, encoding?: string | null) =>
    invoke<void>("transfer_write_text_file", withOpt({ path, content }, "encoding", encoding)),
  readFileData: (path: string, maxBytes?: number) =>
    invoke<FileData>("read_file_data", withOpt({ path }, "maxBytes", maxBytes)),
  // A data URL.
  readFileBase64: (path: string, maxBytes?: number) =>
    invoke<string>("read_file_base64", withOpt({ path }, "maxBytes", maxBytes)),
};
