// Saves the text a while after the last change, one save at a time; a change made while a
// save runs is saved after it. The state tells the page what to show.

export type SaveState = "saved" | "pending" | "saving" | "failed";

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class Autosaver {
  private text: string;
  private savedText: string;
  private timer: unknown = null;
  private running: Promise<void> | null = null;
  private stateNow: SaveState = "saved";
  private lastError: string | null = null;

  constructor(
    initial: string,
    private readonly save: (text: string) => Promise<void>,
    private readonly onState: (state: SaveState, error: string | null) => void,
    private readonly delayMs = 800,
    private readonly timers: Timers = realTimers,
  ) {
    this.text = initial;
    this.savedText = initial;
  }

  get state(): SaveState {
    return this.stateNow;
  }

  change(text: string): void {
    this.text = text;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    if (text === this.savedText && !this.running) {
      this.setState("saved", null);
      return;
    }
    this.setState(this.running ? "saving" : "pending", null);
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.flush();
    }, this.delayMs);
  }

  // Saves now what is not saved yet; resolves when the text is saved or the save failed.
  async flush(): Promise<void> {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    while (this.running) await this.running;
    if (this.text === this.savedText && this.stateNow !== "failed") return;
    const text = this.text;
    this.setState("saving", null);
    this.running = this.save(text).then(
      () => {
        this.savedText = text;
        this.lastError = null;
      },
      (e: unknown) => {
        this.lastError = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
      },
    );
    await this.running;
    this.running = null;
    if (this.lastError !== null) {
      this.setState("failed", this.lastError);
      return;
    }
    if (this.text !== this.savedText) return this.flush();
    this.setState("saved", null);
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private setState(state: SaveState, error: string | null): void {
    this.stateNow = state;
    this.onState(state, error);
  }
}
