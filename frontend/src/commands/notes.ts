// The notes store: the tree and files under the notes folder, and what its index knows
// (list, search, tags, backlinks).

import { invoke } from "../bridge";

export interface NoteMeta {
  path: string;
  slug: string;
  title: string;
  size: number;
  createdAt: number;
  updatedAt: number;
  tags: string[];
  excerpt: string | null;
}

export interface NoteContent {
  path: string;
  content: string;
  meta: NoteMeta | null;
}

export interface TreeNode {
  name: string;
  path: string;
  isDir: boolean;
  children: TreeNode[];
}

export interface SearchResult {
  path: string;
  title: string;
  // Matched terms come wrapped in <mark> and </mark>; the rest is the note's raw text.
  excerpt: string;
  rank: number;
}

export interface TagCount {
  name: string;
  count: number;
}

export interface ReindexResult {
  indexed: number;
  skipped: number;
  errors: string[];
}

export interface CreateNoteInput {
  name: string;
  dir?: string | null;
  content?: string | null;
}

export const notesCommands = {
  init: () => invoke<void>("notes_init"),
  list: () => invoke<NoteMeta[]>("notes_list"),
  tree: () => invoke<TreeNode[]>("notes_tree"),
  read: (path: string) => invoke<NoteContent>("notes_read", { path }),
  write: (path: string, content: string) => invoke<NoteMeta>("notes_write", { path, content }),
  create: (input: CreateNoteInput) => invoke<NoteContent>("notes_create", { input }),
  createDir: (dirPath: string) => invoke<void>("notes_create_dir", { dirPath }),
  // Without newDir the note stays in its folder; an empty newDir moves it to the top.
  rename: (oldPath: string, newName: string, newDir?: string) =>
    invoke<NoteContent>("notes_rename", newDir === undefined ? { oldPath, newName } : { oldPath, newName, newDir }),
  remove: (path: string) => invoke<void>("notes_delete", { path }),
  search: (query: string) => invoke<SearchResult[]>("notes_search", { query }),
  backlinks: (path: string) => invoke<NoteMeta[]>("notes_backlinks", { path }),
  tags: () => invoke<TagCount[]>("notes_tags"),
  reindex: () => invoke<ReindexResult>("notes_reindex"),
  // data is Base64; answers the stored file's path under the notes folder.
  attach: (notePath: string, originalName: string, data: string) =>
    invoke<string>("notes_attach_write", { notePath, originalName, data }),
  // A local file as Base64, for an image pasted or dropped as a file path.
  readFileBase64: (path: string) => invoke<string>("read_file_base64", { path }),
};
