// One file's diff: the two sides in the merge view (side by side or inline, with syntax and
// word-level highlighting), or the patch in slices for binary and very large files. Loaded on
// demand so the editor stays out of the first bundle.

import { useEffect, useRef, useState } from "react";
import { MergeView, unifiedMergeView } from "@codemirror/merge";
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, lineNumbers } from "@codemirror/view";
import { LanguageDescription } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { oneDark } from "@codemirror/theme-one-dark";
import type { GitDiffContentResult } from "../../commands/git";
import { diffMode, lineKind, PATCH_CHUNK_LINES, patchSlice } from "../../git/diff";

export type DiffLayout = "split" | "inline";

const readOnly: Extension = [EditorState.readOnly.of(true), EditorView.editable.of(false)];
// The marker of folded unchanged lines uses a glyph the stock fonts have (the editor's own is
// missing from them and shows as a box).
const look: Extension = [
  oneDark,
  EditorView.theme({
    "&": { height: "100%", fontSize: "12px" },
    ".cm-scroller": { overflow: "auto" },
    ".cm-collapsedLines:before, .cm-collapsedLines:after": { content: '"\\22EF"' },
  }),
];
// Comparing stops after a bounded effort instead of holding the page.
const diffConfig = { scanLimit: 20_000, timeout: 1_500 };
const collapseUnchanged = { margin: 3, minSize: 6 };

async function languageFor(path: string): Promise<Extension> {
  const desc = LanguageDescription.matchFilename(languages, path.split("/").pop() ?? path);
  if (!desc) return [];
  try {
    return await desc.load();
  } catch {
    return [];
  }
}

function MergePane(props: { content: GitDiffContentResult; path: string; layout: DiffLayout }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let gone = false;
    let destroy: (() => void) | null = null;
    void languageFor(props.path).then((language) => {
      if (gone || !host.current) return;
      const extensions = [readOnly, look, lineNumbers(), language, EditorView.lineWrapping];
      const { originalContent, modifiedContent } = props.content;
      if (props.layout === "split") {
        const view = new MergeView({
          a: { doc: originalContent, extensions },
          b: { doc: modifiedContent, extensions },
          parent: host.current,
          highlightChanges: true,
          gutter: true,
          collapseUnchanged,
          diffConfig,
        });
        destroy = () => view.destroy();
      } else {
        const view = new EditorView({
          doc: modifiedContent,
          parent: host.current,
          extensions: [
            ...extensions,
            unifiedMergeView({ original: originalContent, highlightChanges: true, gutter: true, mergeControls: false, collapseUnchanged, diffConfig }),
          ],
        });
        destroy = () => view.destroy();
      }
    });
    return () => {
      gone = true;
      destroy?.();
    };
  }, [props.content, props.path, props.layout]);
  return <div className="git-merge" ref={host} />;
}

function PatchPane(props: { patch: string; note: string }) {
  const [shown, setShown] = useState(PATCH_CHUNK_LINES);
  useEffect(() => setShown(PATCH_CHUNK_LINES), [props.patch]);
  const { lines, left } = patchSlice(props.patch, shown);
  return (
    <div className="git-patch">
      <p className="muted">{props.note}</p>
      <pre>
        {lines.map((l, i) => (
          <div key={i} className={`pl ${lineKind(l)}`}>
            {l || " "}
          </div>
        ))}
      </pre>
      {left > 0 && (
        <button onClick={() => setShown(shown + PATCH_CHUNK_LINES)}>
          Show more ({left} line{left === 1 ? "" : "s"} left)
        </button>
      )}
    </div>
  );
}

export default function DiffView(props: { content: GitDiffContentResult; path: string; layout: DiffLayout }) {
  const mode = diffMode(props.content);
  const cut = props.content.truncated ? " The patch was cut at 2 MiB." : "";
  if (mode === "binary") return <PatchPane patch={props.content.fallbackPatch} note={`Binary file: no text to compare.${cut}`} />;
  if (mode === "patch") return <PatchPane patch={props.content.fallbackPatch} note={`Large file: shown as its patch.${cut}`} />;
  if (props.content.originalContent === props.content.modifiedContent) return <p className="muted">No changes to show.</p>;
  return <MergePane {...props} />;
}
