import { useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../bridge";
import { configCommands } from "../commands/config";
import type { VashelConfig } from "../types";
import { ErrorLine } from "./Modal";

// "1\n2\n…" for each line of the text; errors name these lines.
export function lineNumbers(text: string): string {
  const count = text.split("\n").length;
  return Array.from({ length: count }, (_, i) => String(i + 1)).join("\n");
}

// The configuration file as text. A save that does not parse is refused natively and the
// reason is shown here, with the text kept as typed.
export default function ConfigFileEditor(props: { onSaved: (config: VashelConfig) => void }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const gutter = useRef<HTMLPreElement>(null);
  const numbers = useMemo(() => lineNumbers(text ?? ""), [text]);

  const load = () =>
    configCommands
      .readRaw()
      .then((t) => {
        setText(t);
        setError(null);
      })
      .catch((e) => setError(errorText(e)));

  useEffect(() => {
    void load();
  }, []);

  const save = async () => {
    if (text === null) return;
    setSaved(false);
    setError(null);
    try {
      props.onSaved(await configCommands.saveRaw(text));
      setSaved(true);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="stack raw-editor">
      <div className="code">
        <pre className="gutter" ref={gutter} aria-hidden="true">
          {numbers}
        </pre>
        <textarea
          aria-label="Configuration file"
          wrap="off"
          onScroll={(e) => {
            if (gutter.current) gutter.current.scrollTop = e.currentTarget.scrollTop;
          }}
          spellCheck={false}
          value={text ?? ""}
          disabled={text === null}
          onChange={(e) => {
            setText(e.target.value);
            setSaved(false);
          }}
          onKeyDown={(e) => {
            if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
              e.preventDefault();
              void save();
            }
          }}
        />
      </div>
      <ErrorLine text={error} />
      {saved && <div className="ok">Saved.</div>}
      <div className="actions">
        <button onClick={() => void load()}>Reload from disk</button>
        <button className="primary" onClick={() => void save()}>
          Save
        </button>
      </div>
    </div>
  );
}
