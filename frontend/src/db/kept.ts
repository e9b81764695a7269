// State of the database page kept while another page is shown (the window shows one page at a
// time, so the page's components unmount): open views, pending edits, console texts.

const store = new Map<string, unknown>();

export function kept<T>(key: string, fallback: () => T): T {
  return store.has(key) ? (store.get(key) as T) : fallback();
}

export function keep(key: string, value: unknown): void {
  store.set(key, value);
}

// Drops every kept value whose key starts with the prefix.
export function forget(prefix: string): void {
  for (const k of [...store.keys()]) if (k.startsWith(prefix)) store.delete(k);
}
