import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { bracketMatching, defaultHighlightStyle, foldGutter, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { highlightSelectionMatches, openSearchPanel, search, searchKeymap } from "@codemirror/search";
import { EditorState, Prec } from "@codemirror/state";
import { drawSelection, EditorView, highlightActiveLine, keymap, lineNumbers } from "@codemirror/view";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { encodingLabel, encodingRefusal, type EditorDoc } from "../../files/editorModel";
import { newId } from "../../ids";
import { markUnsaved } from "../../unsaved";
import { ConfirmDialog, ErrorLine } from "../Modal";
import { languageFor } from "./languages";

const darkTheme = EditorView.theme(
  {
    "&": { height: "100%", backgroundColor: "var(--bg)", color: "var(--text)" },
    ".cm-content": { caretColor: "var(--text)", fontFamily: "monospace" },
    ".cm-gutters": { backgroundColor: "var(--surface)", color: "var(--muted)", border: "none" },
    ".cm-activeLine": { backgroundColor: "#ffffff0d" },
    ".cm-selectionBackground, &.cm-focused .cm-selectionBackground": { backgroundColor: "#3a5a8a88 !important" },
    ".cm-panels": { backgroundColor: "var(--surface)", color: "var(--text)" },
    ".cm-searchMatch": { backgroundColor: "#c9a40055" },
  },
  { dark: true },
);

// A text file of any pane. Ctrl+S saves, Ctrl+F searches and replaces; `line` puts the
// cursor on that line (from a search hit). A save refused because the file's encoding has no
// form for a character keeps the text and offers to save it as UTF-8, which later saves keep.
export function Editor(props: {
  title: string;
  doc: EditorDoc;
  line?: number;
  onSave: (text: string, encoding: string) => Promise<void>;
  onClose: () => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [encoding, setEncoding] = useState(props.doc.encoding);
  useEffect(() => setEncoding(props.doc.encoding), [props.doc]);
  const saveRef = useRef<(as?: string) => void>(() => undefined);

  saveRef.current = (as?: string) => {
    const v = view.current;
    if (!v || saving) return;
    setSaving(true);
    const text = v.state.doc.toString();
    const target = as ?? encoding;
    props
      .onSave(text, target)
      .then(() => {
        setDirty(false);
        setSaved(true);
        setError(null);
        setEncoding(target);
      })
      .catch((e) => setError(errorText(e)))
      .finally(() => setSaving(false));
  };

  useEffect(() => {
    const state = EditorState.create({
      doc: props.doc.content,
      extensions: [
        Prec.highest(
          keymap.of([
            {
              key: "Mod-s",
              preventDefault: true,
              run: () => {
                saveRef.current();
                return true;
              },
            },
          ]),
        ),
        lineNumbers(),
        foldGutter(),
        history(),
        drawSelection(),
        indentOnInput(),
        bracketMatching(),
        highlightActiveLine(),
        highlightSelectionMatches(),
        search({ top: true }),
        syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
        keymap.of([...searchKeymap, ...historyKeymap, ...defaultKeymap, indentWithTab]),
        languageFor(props.doc.path),
        darkTheme,
        EditorView.updateListener.of((u) => {
          if (u.docChanged) {
            setDirty(true);
            setSaved(false);
          }
        }),
      ],
    });
    const v = new EditorView({ state, parent: host.current! });
    view.current = v;
    if (props.line && props.line > 0 && props.line <= v.state.doc.lines) {
      const at = v.state.doc.line(props.line).from;
      v.dispatch({ selection: { anchor: at }, effects: EditorView.scrollIntoView(at, { y: "center" }) });
    }
    v.focus();
    return () => {
      v.destroy();
      view.current = null;
    };
  }, [props.doc]);

  // Changed text counts as unsaved work of the window until it is saved or the editor closes.
  const owner = useRef(`editor-${newId()}`);
  useEffect(() => {
    markUnsaved(owner.current, dirty ? `“${props.title}”` : null);
  }, [dirty, props.title]);
  useEffect(() => () => markUnsaved(owner.current, null), []);

  const [asking, setAsking] = useState(false);
  const close = () => (dirty ? setAsking(true) : props.onClose());

  return (
    <div className="editor-overlay" role="dialog" aria-label={`Editor: ${props.title}`}>
      <div className="editor-head">
        <strong className="editor-title">
          {props.title}
          {dirty ? " •" : ""}
        </strong>
        <span className="badge" title="The file's encoding">
          {encodingLabel(encoding)}
        </span>
        {props.doc.note && encoding === props.doc.encoding && <span className="warn">{props.doc.note}</span>}
        <span className="spacer" />
        {saved && <span className="ok">Saved</span>}
        <button onClick={() => view.current && openSearchPanel(view.current)}>Find / replace</button>
        <button className="primary" disabled={saving} onClick={() => saveRef.current()}>
          {saving ? "Saving…" : "Save"}
        </button>
        <button onClick={close}>Close</button>
      </div>
      <ErrorLine text={error} />
      {encodingRefusal(error) && (
        <div className="editor-offer">
          <button className="primary" disabled={saving} onClick={() => saveRef.current("utf-8")}>
            Save as UTF-8
          </button>
          <span className="muted">The text is kept; UTF-8 holds every character.</span>
        </div>
      )}
      <div className="editor-host" ref={host} />
      {asking && (
        <ConfirmDialog
          title="Unsaved changes"
          text={`Close “${props.title}” without saving the changes?`}
          confirmLabel="Close without saving"
          onCancel={() => setAsking(false)}
          onConfirm={props.onClose}
        />
      )}
    </div>
  );
}

export function ImagePreview(props: { title: string; src: string; onClose: () => void }) {
  return (
    <div className="editor-overlay" role="dialog" aria-label={`Preview: ${props.title}`}>
      <div className="editor-head">
        <strong className="editor-title">{props.title}</strong>
        <span className="spacer" />
        <button onClick={props.onClose}>Close</button>
      </div>
      <div className="image-preview">
        <img src={props.src} alt={props.title} />
      </div>
    </div>
  );
}
