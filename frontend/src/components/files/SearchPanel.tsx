import { useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { searchCommands } from "../../commands/search";
import { groupByFile, highlight, joinRoot, SEARCH_HIT_LIMIT, SearchTicket } from "../../files/searchResults";
import type { SearchMatch } from "../../files/types";
import { ErrorLine } from "../Modal";
import { withHome } from "../../homePath";

// Searching a local folder's text. A running search can be left: its answer is then dropped.
export function SearchPanel(props: { folder: string; onOpen: (path: string, line: number) => void; onClose: () => void }) {
  const [root, setRoot] = useState(props.folder);
  const [query, setQuery] = useState("");
  const [regex, setRegex] = useState(false);
  const [include, setInclude] = useState("");
  const [exclude, setExclude] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<{ matches: SearchMatch[]; root: string; query: string; regex: boolean } | null>(null);
  const ticket = useRef(new SearchTicket());

  useEffect(() => setRoot(props.folder), [props.folder]);
  useEffect(() => () => ticket.current.abandon(), []);

  const run = async () => {
    const mine = ticket.current.next();
    setRunning(true);
    setError(null);
    try {
      const rootPath = await withHome(root);
      const matches = await searchCommands.searchText({ rootPath, query, includePatterns: include, excludePatterns: exclude, regex });
      if (!ticket.current.isCurrent(mine)) return;
      setResult({ matches, root: rootPath, query, regex });
    } catch (e) {
      if (ticket.current.isCurrent(mine)) setError(errorText(e));
    } finally {
      if (ticket.current.isCurrent(mine)) setRunning(false);
    }
  };

  const groups = result ? groupByFile(result.matches) : [];
  return (
    <aside className="search-panel" aria-label="Search">
      <div className="search-head">
        <strong>Search</strong>
        <span className="spacer" />
        <button className="icon" aria-label="Close search" onClick={props.onClose}>
          ×
        </button>
      </div>
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          if (!running) void run();
        }}
      >
        <label>
          Folder
          <input value={root} onChange={(e) => setRoot(e.target.value)} spellCheck={false} />
        </label>
        <label>
          Text
          <input aria-label="Search text" autoFocus value={query} onChange={(e) => setQuery(e.target.value)} spellCheck={false} />
        </label>
        <label className="check">
          <input type="checkbox" checked={regex} onChange={(e) => setRegex(e.target.checked)} /> Regular expression
        </label>
        <label>
          {regex ? "Include (regular expression)" : "Include (globs, comma-separated)"}
          <input value={include} placeholder={regex ? "" : "*.ts, src/**"} onChange={(e) => setInclude(e.target.value)} spellCheck={false} />
        </label>
        <label>
          {regex ? "Exclude (regular expression)" : "Exclude (globs, comma-separated)"}
          <input value={exclude} onChange={(e) => setExclude(e.target.value)} spellCheck={false} />
        </label>
        <div className="actions left">
          {running ? (
            <button
              type="button"
              onClick={() => {
                ticket.current.abandon();
                setRunning(false);
              }}
            >
              Stop
            </button>
          ) : (
            <button type="submit" className="primary">
              Search
            </button>
          )}
        </div>
      </form>
      <ErrorLine text={error} />
      {running && <p className="muted">Searching…</p>}
      {result && !running && (
        <p className="muted search-count">
          {result.matches.length === 0
            ? "No matches."
            : `${result.matches.length} ${result.matches.length === 1 ? "match" : "matches"} in ${groups.length} ${groups.length === 1 ? "file" : "files"}${result.matches.length >= SEARCH_HIT_LIMIT ? " (the search stops at 500)" : ""}`}
        </p>
      )}
      <div className="search-results">
        {result &&
          groups.map((g) => (
            <div key={g.path} className="search-file">
              <div className="search-file-name mono">{g.path}</div>
              {g.hits.map((h) => {
                const [before, hit, after] = highlight(h.text, result.query, result.regex);
                return (
                  <button key={`${h.line}:${h.column}`} className="search-hit" data-path={g.path} data-line={h.line} onClick={() => props.onOpen(joinRoot(result.root, g.path), h.line)}>
                    <span className="muted line-no">{h.line}</span>
                    <span className="mono">
                      {before}
                      <mark>{hit}</mark>
                      {after}
                    </span>
                  </button>
                );
              })}
            </div>
          ))}
      </div>
    </aside>
  );
}
