// The recently opened repositories, newest first, kept in the page's local storage.

export const RECENT_KEY = "vashel.git.recentRepositories";
export const RECENT_LIMIT = 10;

export function withRecent(list: string[], root: string): string[] {
  return [root, ...list.filter((r) => r !== root)].slice(0, RECENT_LIMIT);
}

export function readRecent(storage: Storage | null): string[] {
  try {
    const raw = storage?.getItem(RECENT_KEY);
    const parsed: unknown = raw ? JSON.parse(raw) : [];
    return Array.isArray(parsed) ? parsed.filter((r): r is string => typeof r === "string").slice(0, RECENT_LIMIT) : [];
  } catch {
    return [];
  }
}

export function writeRecent(storage: Storage | null, list: string[]): void {
  try {
    storage?.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // A full or refused storage only loses the list.
  }
}
