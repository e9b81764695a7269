// The first local terminal, started by the entry before anything else of the page: the shell
// starts while the page loads, and its events wait here until the first local tab with the
// configured shell takes the session over (or the session ends unused with the window).
// The size is a guess from the window's size; the tab sends the real one when it takes over.

import { bridgeAvailable, type Unlisten } from "./bridge";
import { terminalCommands, type TerminalEventHandlers } from "./commands/terminal";
import { HIGH_WATERMARK } from "./flow";
import { newSessionId } from "./ids";

type Held = { [K in keyof TerminalEventHandlers]: { kind: K; value: Parameters<TerminalEventHandlers[K]>[0] } }[keyof TerminalEventHandlers];

// Events of one session held until a handler set takes them. Output beyond the high watermark
// pauses the session natively; the taker's flow controller, which gets all of it at once, then
// holds it paused until its renderer has drained.
export class HeldEvents {
  private held: Held[] = [];
  private heldChars = 0;
  private target: TerminalEventHandlers | null = null;
  private output: ((text: string) => void) | null = null;

  constructor(
    private readonly pause: () => void,
    private readonly high = HIGH_WATERMARK,
  ) {}

  readonly handlers: TerminalEventHandlers = {
    output: (text) => this.take({ kind: "output", value: text }),
    exit: () => this.take({ kind: "exit", value: undefined }),
    status: (e) => this.take({ kind: "status", value: e }),
    fingerprint: (e) => this.take({ kind: "fingerprint", value: e }),
    osDetected: (t) => this.take({ kind: "osDetected", value: t }),
  };

  private take(event: Held): void {
    if (this.target) {
      deliver(this.target, event);
      return;
    }
    if (event.kind === "output" && this.output) {
      this.output(event.value);
      return;
    }
    this.held.push(event);
    if (event.kind !== "output") return;
    const before = this.heldChars;
    this.heldChars += event.value.length;
    if (before <= this.high && this.heldChars > this.high) this.pause();
  }

  // Hands the output alone to `output`, the held first, until a handler set is attached: the
  // first view shows it before its tab exists. The other events wait for the handler set.
  attachOutput(output: (text: string) => void): void {
    this.output = output;
    const held = this.held;
    this.held = held.filter((event) => event.kind !== "output");
    this.heldChars = 0;
    held.forEach((event) => event.kind === "output" && output(event.value));
  }

  // Hands every held event to `target` in order, then the later ones as they come.
  attach(target: TerminalEventHandlers): void {
    const held = this.held;
    this.held = [];
    this.heldChars = 0;
    this.target = target;
    this.output = null;
    held.forEach((event) => deliver(target, event));
  }
}

function deliver(target: TerminalEventHandlers, event: Held): void {
  switch (event.kind) {
    case "output":
      return target.output(event.value);
    case "exit":
      return target.exit();
    case "status":
      return target.status(event.value);
    case "fingerprint":
      return target.fingerprint(event.value);
    case "osDetected":
      return target.osDetected(event.value);
  }
}

export interface FirstTerminal {
  sessionId: string;
  cols: number;
  rows: number;
  // Settles as terminal_create did.
  created: Promise<void>;
  // Stops the events of the session (for a taker whose own start failed).
  stop: Promise<Unlisten>;
  events: HeldEvents;
}

// Cells of the default look (14 px DejaVu Sans Mono) and the title bar above the terminal.
const CELL_WIDTH = 8.43;
const CELL_HEIGHT = 17;
const TITLE_BAR = 36;

export function guessedSize(width: number, height: number): { cols: number; rows: number } {
  return {
    cols: Math.max(20, Math.floor(width / CELL_WIDTH)),
    rows: Math.max(5, Math.floor((height - TITLE_BAR) / CELL_HEIGHT)),
  };
}

let first: FirstTerminal | null = null;

// Starts the session; called once by the entry. Without the native bridge nothing starts.
export function startFirstTerminal(): void {
  if (first || !bridgeAvailable()) return;
  const sessionId = newSessionId("local");
  const { cols, rows } = guessedSize(window.innerWidth, window.innerHeight);
  const events = new HeldEvents(() => {
    terminalCommands.setFlowControl(sessionId, true).catch(() => undefined);
  });
  // Every handler is in place once listen is called: the shell starts without waiting for the
  // registrations' answers.
  const stop = terminalCommands.listen(sessionId, events.handlers);
  stop.catch(() => undefined);
  const created = terminalCommands.create({ sessionId, connection: null, cols, rows, cwd: null });
  created.catch(() => undefined);
  first = { sessionId, cols, rows, created, stop, events };
}

// The first terminal as it stands, left for the tab that claims it.
export function peekFirstTerminal(): FirstTerminal | null {
  return first;
}

// The first terminal for the one tab that takes it; null afterwards.
export function claimFirstTerminal(): FirstTerminal | null {
  const claimed = first;
  first = null;
  return claimed;
}
