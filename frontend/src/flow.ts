// Back-pressure between the shell's output and the terminal renderer. Output handed to the
// renderer counts as pending until its write callback fires; above the high watermark the
// session is paused natively, and it resumes once the renderer has drained below the low one.

// The session resumes with half the high mark still queued: enough for the renderer to work on
// while the resume travels to the shell's reader and its next output back.
export const HIGH_WATERMARK = 256 * 1024;
export const LOW_WATERMARK = 128 * 1024;

export type WriteFn = (data: string, done: () => void) => void;
export type BlockFn = (blocked: boolean) => void;

export class FlowController {
  private pending = 0;
  private blocked = false;

  constructor(
    private readonly write: WriteFn,
    private readonly setBlocked: BlockFn,
    private readonly high = HIGH_WATERMARK,
    private readonly low = LOW_WATERMARK,
  ) {}

  get pendingChars(): number {
    return this.pending;
  }

  get isBlocked(): boolean {
    return this.blocked;
  }

  push(data: string): void {
    if (data.length === 0) return;
    const size = data.length;
    this.pending += size;
    if (!this.blocked && this.pending > this.high) {
      this.blocked = true;
      this.setBlocked(true);
    }
    let settled = false;
    this.write(data, () => {
      if (settled) return;
      settled = true;
      this.pending -= size;
      if (this.blocked && this.pending < this.low) {
        this.blocked = false;
        this.setBlocked(false);
      }
    });
  }

  // A session that ends or is replaced must not stay paused natively.
  reset(): void {
    this.pending = 0;
    if (this.blocked) {
      this.blocked = false;
      this.setBlocked(false);
    }
  }
}

// Hands the renderer fewer, larger writes: chunks that arrive while a write is being parsed, or
// within one task (one event batch), go out together as one write once the renderer is free.
// Each chunk's own callback fires when the write that carried it is done, so the flow
// controller's counts stay exact.
export type Schedule = (run: () => void) => void;

export class WriteCoalescer {
  private queued: string[] = [];
  private callbacks: Array<() => void> = [];
  private busy = false;
  private scheduled = false;

  constructor(
    private readonly write: WriteFn,
    private readonly schedule: Schedule = (run) => queueMicrotask(run),
  ) {}

  push: WriteFn = (data, done) => {
    this.queued.push(data);
    this.callbacks.push(done);
    if (this.busy || this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => {
      this.scheduled = false;
      this.flush();
    });
  };

  private flush(): void {
    if (this.busy || this.queued.length === 0) return;
    const data = this.queued.length === 1 ? this.queued[0] : this.queued.join("");
    const callbacks = this.callbacks;
    this.queued = [];
    this.callbacks = [];
    this.busy = true;
    let settled = false;
    this.write(data, () => {
      if (settled) return;
      settled = true;
      this.busy = false;
      callbacks.forEach((done) => done());
      this.flush();
    });
  }
}
