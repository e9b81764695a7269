// What the editor opens and what it saves. Local files keep the encoding they were read with;
// SFTP, FTP and S3 text files are UTF-8.

import type { FileData } from "./types";

const BOM = "\uFEFF";

export interface EditorDoc {
  path: string;
  // The text as shown in the editor.
  content: string;
  // How the file was decoded; remote files are "utf-8".
  encoding: string;
  // Shown beside the encoding: how a save writes the file, when it is not the same.
  note: string | null;
}

export type Opened = { kind: "text"; doc: EditorDoc } | { kind: "image"; path: string } | { kind: "refused"; message: string };

// Encodings the writer cannot produce again; their files are saved as UTF-8.
const SAVED_AS_UTF8 = new Set(["utf-16le", "utf-16be"]);

export function openLocal(path: string, data: FileData): Opened {
  switch (data.kind) {
    case "text": {
      let note: string | null = null;
      if (SAVED_AS_UTF8.has(data.encoding)) note = "saved as UTF-8";
      else if (data.encoding === "utf-8-lossy") note = "not valid UTF-8: saving replaces the invalid bytes";
      return { kind: "text", doc: { path, content: data.content, encoding: data.encoding, note } };
    }
    case "image":
    case "svg":
      return { kind: "image", path: data.path };
    case "binary":
      return { kind: "refused", message: data.message };
  }
}

export function openRemote(path: string, content: string): Opened {
  return { kind: "text", doc: { path, content, encoding: "utf-8", note: null } };
}

// The content and encoding a save of a local file sends. The writer adds no byte-order mark, so
// a file read with one gets it back in front of the text.
export function localSave(doc: EditorDoc, text: string): { content: string; encoding: string } {
  if (doc.encoding === "utf-8-bom") return { content: text.startsWith(BOM) ? text : BOM + text, encoding: "utf-8-bom" };
  return { content: text, encoding: doc.encoding };
}

export function encodingLabel(encoding: string): string {
  const names: Record<string, string> = {
    "utf-8": "UTF-8",
    "utf-8-bom": "UTF-8 with BOM",
    "utf-16le": "UTF-16 LE",
    "utf-16be": "UTF-16 BE",
    "utf-8-lossy": "UTF-8 (invalid bytes)",
  };
  return names[encoding] ?? encoding;
}

export function fileExtension(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : name.toLowerCase();
}

const IMAGES = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "tiff", "tif", "svg"]);

export function isImagePath(path: string): boolean {
  return IMAGES.has(fileExtension(path));
}

// A save refused because a character has no form in the file's encoding, as the writer words it:
// "write {path}: character U+XXXX 'c' on line N cannot be encoded in {encoding}".
export interface EncodingRefusal {
  codePoint: string;
  line: number;
  encoding: string;
}

const ENCODING_REFUSAL = /^write .+: character (U\+[0-9A-F]{4,6}) '.+' on line (\d+) cannot be encoded in (\S+)$/su;

export function encodingRefusal(error: string | null | undefined): EncodingRefusal | null {
  const m = ENCODING_REFUSAL.exec(error ?? "");
  return m ? { codePoint: m[1], line: Number(m[2]), encoding: m[3] } : null;
}
