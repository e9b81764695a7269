// Markdown to the HTML of the preview. The renderer's output always goes through the
// sanitiser: no script, no event handlers, no styles, no frames or forms, links only to web
// pages, mail and other notes, and images only from the note's own attachments (as data
// URLs) or inline data, so a note can neither run code nor load anything remote.

import DOMPurify from "dompurify";
import MarkdownIt from "markdown-it";
import type StateInline from "markdown-it/lib/rules_inline/state_inline.mjs";

const md = new MarkdownIt({ html: true, linkify: true, breaks: false });

// [[target]] and [[target|label]] become links the preview follows inside the notes.
md.inline.ruler.before("link", "wikilink", (state: StateInline, silent: boolean) => {
  const src = state.src;
  const start = state.pos;
  if (src.charCodeAt(start) !== 0x5b || src.charCodeAt(start + 1) !== 0x5b) return false;
  const end = src.indexOf("]]", start + 2);
  if (end < 0) return false;
  const inner = src.slice(start + 2, end);
  if (inner.includes("\n") || inner.includes("[[")) return false;
  const bar = inner.indexOf("|");
  const target = (bar < 0 ? inner : inner.slice(0, bar)).trim();
  if (!target) return false;
  if (!silent) {
    const label = (bar < 0 ? target : inner.slice(bar + 1).trim()) || target;
    const open = state.push("link_open", "a", 1);
    open.attrs = [
      ["href", `#wiki:${encodeURIComponent(target)}`],
      ["class", "wikilink"],
    ];
    const text = state.push("text", "", 0);
    text.content = label;
    state.push("link_close", "a", -1);
  }
  state.pos = end + 2;
  return true;
});

// Leave link validation to the sanitiser, which knows the note links.
md.validateLink = () => true;

const purify = DOMPurify(typeof window === "undefined" ? undefined : window);

const SAFE_HREF = /^(https?:|mailto:|#wiki:|#note:|#)/i;
const SAFE_IMAGE = /^data:image\/(png|jpe?g|gif|webp|bmp|avif);base64,/i;

let imageSource: ((src: string) => string | null) | null = null;

purify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "A") {
    const href = node.getAttribute("href");
    if (href !== null && !SAFE_HREF.test(href.trim())) node.removeAttribute("href");
    node.removeAttribute("target");
  }
  if (node.tagName === "IMG") {
    const src = (node.getAttribute("src") ?? "").trim();
    node.removeAttribute("src");
    if (SAFE_IMAGE.test(src)) {
      node.setAttribute("src", src);
      return;
    }
    const local = /^[a-z][a-z0-9+.-]*:|^\/\//i.test(src) ? null : imageSource?.(src);
    if (local && SAFE_IMAGE.test(local)) node.setAttribute("src", local);
    else node.setAttribute("data-blocked", src);
  }
});

const CONFIG = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ["style", "link", "meta", "base", "iframe", "frame", "object", "embed", "form", "input", "button", "textarea", "select", "video", "audio", "source", "track", "picture", "template"],
  FORBID_ATTR: ["style", "srcset", "sizes", "background", "poster", "formaction", "action", "ping", "xlink:href"],
  ALLOW_DATA_ATTR: false,
};

// The front matter ("---" lines around YAML at the very top) is the note's metadata, not
// its text: the preview shows what follows it.
export function bodyOf(text: string): string {
  const open = text.startsWith("---\n") ? 4 : text.startsWith("---\r\n") ? 5 : 0;
  if (!open) return text;
  const rest = text.slice(open);
  let at = rest.indexOf("\n---\n");
  let skip = 5;
  if (at < 0) {
    at = rest.indexOf("\n---\r\n");
    skip = 6;
  }
  return at < 0 ? text : rest.slice(at + skip);
}

// image(src) answers a data URL for an attachment path written in the note, or null.
export function renderNote(markdown: string, image: ((src: string) => string | null) | null = null): string {
  imageSource = image;
  try {
    return purify.sanitize(md.render(markdown), CONFIG) as string;
  } finally {
    imageSource = null;
  }
}

// What a click on a preview link asks for.
export type LinkAction = { kind: "note"; target: string } | { kind: "web"; url: string } | { kind: "none" };

export function linkAction(href: string | null): LinkAction {
  if (!href) return { kind: "none" };
  if (href.startsWith("#wiki:")) return { kind: "note", target: decodeURIComponent(href.slice(6)) };
  if (href.startsWith("#note:")) return { kind: "note", target: percentDecode(href.slice(6)) };
  if (/^(https?:|mailto:)/i.test(href)) return { kind: "web", url: href };
  return { kind: "none" };
}

// Byte-wise %XX decoding; anything else, a stray '%' included, is kept.
export function percentDecode(text: string): string {
  const bytes: number[] = [];
  const raw = new TextEncoder().encode(text);
  for (let i = 0; i < raw.length; i++) {
    const hex = raw[i] === 0x25 && i + 2 < raw.length ? String.fromCharCode(raw[i + 1], raw[i + 2]) : "";
    if (/^[0-9a-f]{2}$/i.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(raw[i]);
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

export interface ExcerptPart {
  text: string;
  marked: boolean;
}

// A search excerpt holds the note's raw text with <mark> around the hits: it is split into
// plain and marked text, never read as HTML.
export function excerptParts(excerpt: string): ExcerptPart[] {
  const parts: ExcerptPart[] = [];
  let rest = excerpt;
  while (rest) {
    const open = rest.indexOf("<mark>");
    if (open < 0) break;
    const close = rest.indexOf("</mark>", open + 6);
    if (close < 0) break;
    if (open > 0) parts.push({ text: rest.slice(0, open), marked: false });
    parts.push({ text: rest.slice(open + 6, close), marked: true });
    rest = rest.slice(close + 7);
  }
  if (rest) parts.push({ text: rest, marked: false });
  return parts;
}

const IMAGE_FILE = /\.(png|jpe?g|gif|webp|bmp|avif)$/i;

export function isImagePath(path: string): boolean {
  return IMAGE_FILE.test(path);
}

export function imageType(path: string): string {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return `image/${ext === "jpg" ? "jpeg" : ext}`;
}
