// Window and tab title rules.

import type { ShellProfile } from "./types";

export const PRODUCT_NAME = "Vashel";
const MAX_TITLE = 80;

// The home tab shows the product name; every other tab "{tab title} - Vashel".
export function windowTitle(tabTitle: string | null): string {
  if (tabTitle === null) return PRODUCT_NAME;
  const clean = cleanTitle(tabTitle);
  return clean ? `${clean} - ${PRODUCT_NAME}` : PRODUCT_NAME;
}

// Titles set by programs in the shell can hold anything: control characters are dropped,
// white space folded and the length bounded.
export function cleanTitle(raw: string): string {
  const folded = raw
    .replace(/[\u0000-\u001f\u007f-\u009f]/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  if (folded.length <= MAX_TITLE) return folded;
  return folded.slice(0, MAX_TITLE - 1) + "…";
}

// A tab shows the title its shell last set, else its own name.
export function tabTitle(fallback: string, shellTitle: string | null | undefined): string {
  const fromShell = shellTitle ? cleanTitle(shellTitle) : "";
  return fromShell || cleanTitle(fallback) || PRODUCT_NAME;
}

export function shellLabel(path: string): string {
  const base = path.split("/").filter(Boolean).pop() ?? path;
  return base || path;
}

// The shells to offer: /etc/shells lists a shell both under /bin and /usr/bin where /bin is a
// link to /usr/bin, so a /usr/bin path whose /bin twin is listed goes (the default one stays);
// a name that is only the path gets the program's name in front.
export function shellChoices(shells: ShellProfile[]): ShellProfile[] {
  const twin = (id: string) => (id.startsWith("/usr/bin/") ? id.slice(4) : id.startsWith("/bin/") ? `/usr${id}` : null);
  const ids = new Set(shells.map((s) => s.id));
  const defaultId = shells.find((s) => s.is_default)?.id;
  return shells
    .filter((s) => {
      const other = twin(s.id);
      if (!other || !ids.has(other) || s.id === defaultId) return true;
      if (other === defaultId) return false;
      return s.id.startsWith("/bin/");
    })
    .map((s) => (s.name.startsWith(`${s.id} `) || s.name === s.id ? { ...s, name: `${shellLabel(s.id)} (${s.id})` } : s));
}
