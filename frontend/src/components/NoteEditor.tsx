// The markdown editor of one note: CodeMirror with markdown mode, [[ completion from the
// known notes, and images pasted or dropped into it handed to onImage.

import { autocompletion, type Completion, type CompletionContext } from "@codemirror/autocomplete";
import { markdown } from "@codemirror/lang-markdown";
import { EditorView } from "@codemirror/view";
import { basicSetup } from "codemirror";
import { useEffect, useRef } from "react";
import type { NoteMeta } from "../commands/notes";
import { linkChoices, openWikiLink } from "../notes/links";

// A paste may carry the image only as an item, a drop as a file.
const dark = EditorView.theme(
  {
    "&": { color: "var(--text)", backgroundColor: "var(--bg)" },
    ".cm-content": { caretColor: "var(--text)" },
    ".cm-cursor": { borderLeftColor: "var(--text)" },
    ".cm-gutters": { backgroundColor: "var(--surface)", color: "var(--muted)", border: "none" },
    ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "rgba(255,255,255,0.04)" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: "rgba(120,150,255,0.3)" },
    ".cm-tooltip": { backgroundColor: "var(--surface)", color: "var(--text)", border: "1px solid var(--line)" },
  },
  { dark: true },
);

function imagesOf(data: DataTransfer | null): File[] {
  const files = Array.from(data?.files ?? []);
  for (const item of Array.from(data?.items ?? [])) {
    const file = item.kind === "file" ? item.getAsFile() : null;
    if (file && !files.includes(file)) files.push(file);
  }
  return files.filter((f) => f.type.startsWith("image/"));
}

export function NoteEditor(props: {
  path: string;
  initial: string;
  notes: NoteMeta[];
  onChange: (text: string) => void;
  // Answers the markdown to insert for the image (a file, or the path of a local file), or
  // null when it could not be stored.
  onImage: (image: File | string) => Promise<string | null>;
  // Receives the function that inserts text at the cursor, for images dropped from outside.
  bindInsert?: (insert: ((text: string) => void) | null) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    const complete = (context: CompletionContext) => {
      const line = context.state.doc.lineAt(context.pos);
      const open = openWikiLink(line.text.slice(0, context.pos - line.from));
      if (!open) return null;
      const options: Completion[] = linkChoices(open.query, latest.current.notes, latest.current.path).map((c) => ({
        label: c.label,
        detail: c.detail,
        apply: (view, _completion, from, to) => {
          // The closing brackets may already stand after the cursor.
          const closed = view.state.sliceDoc(to, to + 2) === "]]";
          const insert = closed ? c.insert.slice(0, -2) : c.insert;
          view.dispatch({ changes: { from, to, insert }, selection: { anchor: from + insert.length + (closed ? 2 : 0) } });
        },
      }));
      return { from: line.from + open.from, options, filter: false };
    };
    const insertImages = (view: EditorView, files: Array<File | string>, at: number) => {
      void (async () => {
        for (const file of files) {
          const text = await latest.current.onImage(file);
          if (text) view.dispatch({ changes: { from: at, insert: text }, selection: { anchor: at + text.length } });
          at += text?.length ?? 0;
        }
      })();
    };
    const view = new EditorView({
      doc: props.initial,
      // The cursor starts after the text (and after the front matter of a new note).
      selection: { anchor: props.initial.length },
      parent: host.current!,
      extensions: [
        basicSetup,
        dark,
        markdown(),
        EditorView.lineWrapping,
        autocompletion({ override: [complete], activateOnTyping: true }),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) latest.current.onChange(u.state.doc.toString());
        }),
        EditorView.domEventHandlers({
          paste: (event, view) => {
            const files = imagesOf(event.clipboardData);
            if (files.length === 0) return false;
            event.preventDefault();
            insertImages(view, files, view.state.selection.main.head);
            return true;
          },
          drop: (event, view) => {
            const files = imagesOf(event.dataTransfer);
            if (files.length === 0) return false;
            event.preventDefault();
            const at = view.posAtCoords({ x: event.clientX, y: event.clientY }) ?? view.state.selection.main.head;
            insertImages(view, files, at);
            return true;
          },
        }),
      ],
    });
    view.focus();
    props.bindInsert?.((text) => {
      const at = view.state.selection.main.head;
      view.dispatch({ changes: { from: at, insert: text }, selection: { anchor: at + text.length } });
    });
    return () => {
      props.bindInsert?.(null);
      view.destroy();
    };
    // One editor per note: the page remounts it with a key when another note opens.
  }, []);

  return <div className="nw-editor" ref={host} data-note-editor={props.path} />;
}
