// Saved command snippets: editing the list in the document, finding one in the palette and
// the keys that sending it types into a terminal.

import { newId } from "./ids";
import type { Snippet, VashelConfig } from "./types";

export function snippetsOf(config: VashelConfig): Snippet[] {
  return (config.snippets ?? []) as Snippet[];
}

export interface SnippetDraft {
  id: string | null;
  label: string;
  command: string;
  description: string;
  tags: string;
}

export function draftOf(s: Snippet | null): SnippetDraft {
  return s
    ? { id: s.id, label: s.label, command: s.command, description: s.description ?? "", tags: s.tags.join(", ") }
    : { id: null, label: "", command: "", description: "", tags: "" };
}

export function validateSnippet(d: SnippetDraft): string | null {
  if (!d.label.trim()) return "Label is required";
  if (!d.command.trim()) return "Command is required";
  return null;
}

// Tags are typed comma-separated; blanks and repeats are dropped.
export function parseTags(text: string): string[] {
  return [...new Set(text.split(",").map((t) => t.trim()).filter(Boolean))];
}

export function withSnippet(config: VashelConfig, d: SnippetDraft): VashelConfig {
  const list = snippetsOf(config);
  const record: Snippet = { id: d.id ?? newId(), label: d.label.trim(), tags: parseTags(d.tags), command: d.command };
  const description = d.description.trim();
  if (description) record.description = description;
  const at = list.findIndex((s) => s.id === record.id);
  const snippets = at < 0 ? [...list, record] : list.map((s, i) => (i === at ? record : s));
  return { ...config, snippets };
}

export function withoutSnippet(config: VashelConfig, id: string): VashelConfig {
  return { ...config, snippets: snippetsOf(config).filter((s) => s.id !== id) };
}

// Every word of the query must appear in the label, command, description or tags.
export function findSnippets(list: Snippet[], query: string): Snippet[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return list;
  return list.filter((s) => {
    const hay = [s.label, s.command, s.description ?? "", ...s.tags].join("\n").toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export function snippetLines(command: string): string[] {
  return command.replace(/\r\n?/g, "\n").replace(/\n+$/, "").split("\n");
}

// The keys typed into the terminal: lines end with Enter as a shell expects; without run the
// last line is left for the user to finish or edit.
export function snippetInput(command: string, run: boolean): string {
  const text = snippetLines(command).join("\r");
  return run ? `${text}\r` : text;
}
