import { describe, expect, it } from "vitest";
import { encodingRefusal, fileExtension, localSave, openLocal, openRemote } from "./editorModel";
import type { FileData } from "./types";

describe("editor model", () => {
  // What a read gives, and what saving it unchanged sends back.
  it.each<[string, string, string, string]>([
    ["utf-8", "héllo", "héllo", "utf-8"],
    ["utf-8-bom", "text", "\uFEFFtext", "utf-8-bom"],
    ["windows-1252", "caf\u00e9 \u20ac", "caf\u00e9 \u20ac", "windows-1252"],
    ["shift_jis", "日本", "日本", "shift_jis"],
    ["utf-16le", "wide", "wide", "utf-16le"],
  ])("saves a %s file with its encoding", (encoding, content, sent, sentEncoding) => {
    const opened = openLocal("/f.txt", { kind: "text", content, encoding, size: 4 });
    if (opened.kind !== "text") throw new Error(opened.kind);
    expect(localSave(opened.doc, content)).toEqual({ content: sent, encoding: sentEncoding });
  });

  it("adds the byte-order mark once", () => {
    const opened = openLocal("/f.txt", { kind: "text", content: "a", encoding: "utf-8-bom", size: 4 });
    if (opened.kind !== "text") throw new Error(opened.kind);
    expect(localSave(opened.doc, "\uFEFFb").content).toBe("\uFEFFb");
  });

  it.each<[FileData, string, string | null]>([
    [{ kind: "text", content: "", encoding: "utf-16be", size: 2 }, "text", "saved as UTF-8"],
    [{ kind: "text", content: "\uFFFD", encoding: "utf-8-lossy", size: 2 }, "text", "not valid UTF-8: saving replaces the invalid bytes"],
    [{ kind: "text", content: "x", encoding: "utf-8", size: 1 }, "text", null],
    [{ kind: "image", path: "/p.png", size: 9 }, "image", null],
    [{ kind: "svg", path: "/p.svg", size: 9 }, "image", null],
    [{ kind: "binary", message: "File too large (3.0 MB)" }, "refused", "File too large (3.0 MB)"],
    [{ kind: "binary", message: "Binary file — cannot display as text" }, "refused", "Binary file — cannot display as text"],
  ])("opens %o as %s", (data, kind, text) => {
    const opened = openLocal("/p", data);
    expect(opened.kind).toBe(kind);
    if (opened.kind === "text") expect(opened.doc.note).toBe(text);
    if (opened.kind === "refused") expect(opened.message).toBe(text);
  });

  it("opens remote files as UTF-8", () => {
    expect(openRemote("/r/a", "x")).toEqual({ kind: "text", doc: { path: "/r/a", content: "x", encoding: "utf-8", note: null } });
  });

  it.each([
    ["/a/b.TS", "ts"],
    ["/a/Makefile", "makefile"],
    ["/a/.bashrc", ".bashrc"],
    ["/a.d/x", "x"],
  ])("takes the extension of %s as %s", (path, ext) => {
    expect(fileExtension(path)).toBe(ext);
  });
});

describe("encodingRefusal", () => {
  it.each([
    ["write /home/u/a.txt: character U+03A9 'Ω' on line 3 cannot be encoded in windows-1252", { codePoint: "U+03A9", line: 3, encoding: "windows-1252" }],
    ["write /tmp/with space.txt: character U+1F600 '😀' on line 12 cannot be encoded in shift_jis", { codePoint: "U+1F600", line: 12, encoding: "shift_jis" }],
    ["write /x: character U+0027 ''' on line 1 cannot be encoded in iso-8859-2", { codePoint: "U+0027", line: 1, encoding: "iso-8859-2" }],
  ])("reads %s", (text, want) => {
    expect(encodingRefusal(text)).toEqual(want);
  });

  it.each([
    ["another failure", "write /x: Permission denied"],
    ["a lower-case code point", "write /x: character u+03a9 'Ω' on line 3 cannot be encoded in windows-1252"],
    ["no text", null],
  ])("leaves %s alone", (_what, text) => {
    expect(encodingRefusal(text)).toBeNull();
  });
});
