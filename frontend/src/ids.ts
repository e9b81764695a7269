// Ids of saved records: a random UUID, or where the web view offers none, milliseconds since
// the epoch, a hyphen and 8 base-36 characters.
export function newId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  let tail = "";
  for (let i = 0; i < 8; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `${Date.now()}-${tail}`;
}

// Terminal session ids only need to be unique in this run.
let sessionCounter = 0;
export function newSessionId(prefix: string): string {
  sessionCounter += 1;
  return `${prefix}-${Date.now().toString(36)}-${sessionCounter}`;
}
