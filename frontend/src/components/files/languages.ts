// Syntax highlighting by file type.

import { cpp } from "@codemirror/lang-cpp";
import { css } from "@codemirror/lang-css";
import { go } from "@codemirror/lang-go";
import { html } from "@codemirror/lang-html";
import { java } from "@codemirror/lang-java";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { markdown } from "@codemirror/lang-markdown";
import { python } from "@codemirror/lang-python";
import { rust } from "@codemirror/lang-rust";
import { sql } from "@codemirror/lang-sql";
import { xml } from "@codemirror/lang-xml";
import { yaml } from "@codemirror/lang-yaml";
import { StreamLanguage } from "@codemirror/language";
import { dockerFile } from "@codemirror/legacy-modes/mode/dockerfile";
import { lua } from "@codemirror/legacy-modes/mode/lua";
import { properties } from "@codemirror/legacy-modes/mode/properties";
import { ruby } from "@codemirror/legacy-modes/mode/ruby";
import { shell } from "@codemirror/legacy-modes/mode/shell";
import { toml } from "@codemirror/legacy-modes/mode/toml";
import type { Extension } from "@codemirror/state";
import { fileExtension } from "../../files/editorModel";

const BY_EXTENSION: Array<[string[], () => Extension]> = [
  [["js", "mjs", "cjs", "jsx"], () => javascript({ jsx: true })],
  [["ts", "mts", "cts"], () => javascript({ typescript: true })],
  [["tsx"], () => javascript({ typescript: true, jsx: true })],
  [["json", "jsonc"], () => json()],
  [["md", "mdx", "markdown"], () => markdown()],
  [["py"], () => python()],
  [["html", "htm", "xhtml", "vue", "svelte", "php", "phtml"], () => html()],
  [["css", "scss", "sass", "less"], () => css()],
  [["c", "h", "cc", "cpp", "cxx", "hpp", "hh"], () => cpp()],
  [["yaml", "yml"], () => yaml()],
  [["xml", "svg"], () => xml()],
  [["sql"], () => sql()],
  [["rs"], () => rust()],
  [["go"], () => go()],
  [["java", "kt", "scala"], () => java()],
  [["sh", "bash", "zsh", "fish", ".bashrc", ".profile", ".zshrc"], () => StreamLanguage.define(shell)],
  [["toml", "lock"], () => StreamLanguage.define(toml)],
  [["ini", "cfg", "conf", "properties", "env", ".env", ".editorconfig"], () => StreamLanguage.define(properties)],
  [["dockerfile"], () => StreamLanguage.define(dockerFile)],
  [["lua"], () => StreamLanguage.define(lua)],
  [["rb"], () => StreamLanguage.define(ruby)],
];

export function languageFor(path: string): Extension {
  const ext = fileExtension(path);
  return BY_EXTENSION.find(([exts]) => exts.includes(ext))?.[1]() ?? [];
}
