// One terminal tab's engine: an xterm.js view bound to a native terminal session by id.
// Output arrives on "terminal-output:{id}" and is written with back-pressure; keys go out
// through terminal_input; size changes through terminal_resize.

import type { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import type { WebglAddon } from "@xterm/addon-webgl";
import { errorText, type Unlisten } from "./bridge";
import { appCommands } from "./commands/app";
import { terminalCommands, type TerminalEventHandlers } from "./commands/terminal";
import { claimFirstTerminal, type FirstTerminal } from "./firstTerminal";
import { claimFirstView, type FirstView } from "./firstView";
import { FlowController, WriteCoalescer } from "./flow";
import { chooseRenderer, glRendererName } from "./renderer";
import { openXterm } from "./xtermView";
import { newSessionId } from "./ids";
import type { TerminalLook } from "./look";
import { afterExit, afterStatus, type SessionPhase, type SessionState } from "./session";
export type { SessionPhase, SessionState } from "./session";
export { cursorStyleOf, DEFAULT_FONT, type TerminalLook } from "./look";
import type { FingerprintEvent, SshConnectionInput, TerminalStatusEvent } from "./types";

export type SessionSpec =
  | { kind: "local"; cwd?: string | null; shell?: string | null }
  | { kind: "ssh"; connection: SshConnectionInput };

export interface TerminalCallbacks {
  onTitle(title: string): void;
  onState(state: SessionState): void;
  onFingerprint(sessionId: string, event: FingerprintEvent): void;
  onOsDetected?(text: string): void;
  // The native side starts the configured shell; a tab that asks for another one runs its
  // creation inside this wrapper, which switches the configured shell around it.
  withShell?(shell: string, create: () => Promise<void>): Promise<void>;
}

let audio: AudioContext | null = null;
function beep(): void {
  try {
    audio = audio ?? new AudioContext();
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    gain.gain.value = 0.05;
    osc.frequency.value = 880;
    osc.connect(gain).connect(audio.destination);
    osc.start();
    osc.stop(audio.currentTime + 0.08);
  } catch {
    // No audio output: the bell stays silent.
  }
}

export class TerminalEngine {
  readonly term: Terminal;
  private readonly fit: FitAddon;
  // The entry's first view, when this tab took it over with the first terminal.
  private firstView: FirstView | null = null;
  private webgl: WebglAddon | null = null;
  private wantsWebgl = false;
  private look: TerminalLook;
  private sessionId: string | null = null;
  private stopEvents: Unlisten | null = null;
  private flow: FlowController | null = null;
  private state: SessionState = { phase: "starting", message: null };
  // Whether a session of this tab ever ran: a first connect retried (after a passphrase) is no
  // reconnect and is not marked as one.
  private hasRun = false;
  private disposed = false;
  private observer: ResizeObserver | null = null;
  private repaintQueued = false;
  private restarted = false;

  constructor(
    private readonly container: HTMLElement,
    look: TerminalLook,
    private spec: SessionSpec,
    private readonly callbacks: TerminalCallbacks,
  ) {
    this.look = look;
    this.firstView = this.takesFirstTerminal() ? claimFirstView(container) : null;
    if (this.firstView) {
      this.term = this.firstView.term;
      this.fit = this.firstView.fit;
      this.firstView.afterWrite = () => this.repaint();
    } else {
      ({ term: this.term, fit: this.fit } = openXterm(look, container));
    }
    this.setWebgl(look.webgl);
    this.term.onData((data) => this.send(data));
    this.term.onResize(({ cols, rows }) => this.resizeNative(cols, rows));
    this.term.onTitleChange((title) => this.callbacks.onTitle(title));
    if (this.firstView?.title) this.callbacks.onTitle(this.firstView.title);
    this.term.onBell(() => {
      if (this.look.audibleBell) beep();
    });
    this.bindPrimaryPaste(container);
    this.observer = new ResizeObserver(() => this.refit());
    this.observer.observe(container);
  }

  // X11's middle-click paste of the primary selection. The web view pastes it where the caret
  // is, so the press must leave the caret in the terminal's input; its paste event carries the
  // clipboard instead, so that event is kept from the terminal, the web view's own insertion of
  // the selection is let happen, and the inserted text is sent as a paste.
  private bindPrimaryPaste(container: HTMLElement): void {
    let pending: ReturnType<typeof setTimeout> | null = null;
    const done = () => {
      if (pending !== null) clearTimeout(pending);
      pending = null;
    };
    container.addEventListener(
      "mousedown",
      (e) => {
        if (e.button !== 1) return;
        e.preventDefault();
        this.term.focus();
        done();
        pending = setTimeout(done, 1000);
      },
      true,
    );
    container.addEventListener(
      "paste",
      (e) => {
        if (pending !== null) e.stopImmediatePropagation();
      },
      true,
    );
    container.addEventListener(
      "input",
      (e) => {
        const input = this.term.textarea;
        if (pending === null || !input) return;
        done();
        e.stopImmediatePropagation();
        const text = input.value;
        input.value = "";
        this.paste(text);
      },
      true,
    );
  }

  get currentSessionId(): string | null {
    return this.sessionId;
  }

  get currentState(): SessionState {
    return this.state;
  }

  private setState(phase: SessionPhase, message: string | null = null): void {
    this.state = { phase, message };
    this.noteState();
  }

  private noteState(): void {
    if (this.state.phase === "ready") this.hasRun = true;
    this.callbacks.onState(this.state);
  }

  refit(): void {
    if (this.disposed || this.container.clientWidth === 0 || this.container.clientHeight === 0) return;
    try {
      this.fit.fit();
    } catch {
      // The view is not laid out yet; the next resize fits it.
    }
    this.repaint();
  }

  // The GL renderer can leave its canvas stale after a resize or a write until the next input
  // event: the whole view is drawn again on the next frame.
  private repaint(): void {
    if (!this.webgl || this.repaintQueued || this.disposed) return;
    this.repaintQueued = true;
    requestAnimationFrame(() => {
      this.repaintQueued = false;
      if (!this.disposed && this.webgl) this.term.refresh(0, this.term.rows - 1);
    });
  }

  // The GL renderer is a chunk of its own, loaded only where it is used.
  private setWebgl(wanted: boolean): void {
    const choice = chooseRenderer(wanted, wanted ? glRendererName() : null);
    logRenderer(choice.webgl ? "WebGL" : "DOM", choice.reason);
    this.wantsWebgl = choice.webgl;
    if (choice.webgl && !this.webgl) {
      import("@xterm/addon-webgl")
        .then(({ WebglAddon }) => {
          if (this.disposed || !this.wantsWebgl || this.webgl) return;
          const addon = new WebglAddon();
          addon.onContextLoss(() => {
            addon.dispose();
            if (this.webgl === addon) this.webgl = null;
          });
          this.term.loadAddon(addon);
          this.webgl = addon;
          this.repaint();
        })
        .catch(() => {
          this.webgl = null;
        });
    } else if (!choice.webgl && this.webgl) {
      this.webgl.dispose();
      this.webgl = null;
    }
  }

  applyLook(look: TerminalLook): void {
    this.look = look;
    const o = this.term.options;
    o.fontFamily = look.fontFamily;
    o.fontSize = look.fontSize;
    o.cursorStyle = look.cursorStyle;
    o.scrollback = look.scrollback;
    o.theme = look.theme;
    this.setWebgl(look.webgl);
    this.refit();
  }

  focus(): void {
    this.term.focus();
  }

  async start(): Promise<void> {
    const first = this.takesFirstTerminal() ? claimFirstTerminal() : null;
    const id = first?.sessionId ?? newSessionId(this.spec.kind);
    this.sessionId = id;
    // The first view's writes go on through its own flow, which may hold output still queued.
    const view = first ? this.firstView : null;
    this.firstView = null;
    const flow =
      view?.flow ??
      new FlowController(
        new WriteCoalescer((data, done) =>
          this.term.write(data, () => {
            done();
            this.repaint();
          }),
        ).push,
        (blocked) => {
          if (this.sessionId !== id) return;
          terminalCommands.setFlowControl(id, blocked).catch(() => undefined);
        },
      );
    this.flow = flow;
    this.setState(this.spec.kind === "ssh" ? "connecting" : "starting");
    const handlers = {
      output: (text: string) => flow.push(text),
      exit: () => this.onExit(id),
      status: (e: TerminalStatusEvent) => this.onStatus(id, e),
      fingerprint: (e: FingerprintEvent) => this.callbacks.onFingerprint(id, e),
      osDetected: (t: string) => this.callbacks.onOsDetected?.(t),
    };
    if (first) return this.adopt(first, handlers);
    try {
      this.stopEvents = await terminalCommands.listen(id, handlers);
    } catch (e) {
      this.setState("error", errorText(e));
      return;
    }
    this.refit();
    const { cols, rows } = this.term;
    const create = async () => {
      await terminalCommands.create({
        sessionId: id,
        connection: this.spec.kind === "ssh" ? this.spec.connection : null,
        cols,
        rows,
        cwd: this.spec.kind === "local" ? (this.spec.cwd ?? null) : null,
      });
    };
    try {
      const shell = this.spec.kind === "local" ? this.spec.shell : null;
      if (shell && this.callbacks.withShell) await this.callbacks.withShell(shell, create);
      else await create();
      this.startedLocal(id);
    } catch (e) {
      if (this.sessionId === id) this.setState("error", errorText(e));
    }
  }

  // A local tab with the configured shell in the default folder can take the shell that the
  // entry started; a restarted tab starts its own.
  private takesFirstTerminal(): boolean {
    return this.spec.kind === "local" && !this.spec.cwd && !this.spec.shell && !this.restarted;
  }

  // Takes over the entry's first terminal: its held output is written at once, and the shell
  // learns the real size.
  private async adopt(first: FirstTerminal, handlers: TerminalEventHandlers): Promise<void> {
    const id = first.sessionId;
    first.events.attach(handlers);
    first.stop.then(
      (stop) => {
        if (this.sessionId === id) this.stopEvents = stop;
        else stop();
      },
      () => undefined,
    );
    this.refit();
    try {
      await first.created;
    } catch (e) {
      if (this.sessionId === id) this.setState("error", errorText(e));
      return;
    }
    this.startedLocal(id);
    const { cols, rows } = this.term;
    if (this.sessionId === id && (cols !== first.cols || rows !== first.rows)) {
      terminalCommands.resize(id, cols, rows).catch(() => undefined);
    }
  }

  private startedLocal(id: string): void {
    if (this.spec.kind === "local" && this.sessionId === id && this.state.phase === "starting") {
      this.setState("ready");
    }
  }

  private onStatus(id: string, e: TerminalStatusEvent): void {
    if (this.sessionId !== id) return;
    this.state = afterStatus(this.state, e);
    this.noteState();
  }

  private onExit(id: string): void {
    if (this.sessionId !== id) return;
    this.flow?.reset();
    this.state = afterExit(this.state);
    this.callbacks.onState(this.state);
  }

  private send(data: string): void {
    const id = this.sessionId;
    if (!id || this.state.phase === "ended" || this.state.phase === "error") return;
    terminalCommands.input(id, data).catch((e) => {
      if (this.sessionId === id && this.state.phase === "ready") this.setState("ready", errorText(e));
    });
  }

  private resizeNative(cols: number, rows: number): void {
    const id = this.sessionId;
    if (!id || this.state.phase !== "ready") return;
    terminalCommands.resize(id, cols, rows).catch(() => undefined);
  }

  private async closeSession(): Promise<void> {
    const id = this.sessionId;
    this.sessionId = null;
    this.stopEvents?.();
    this.stopEvents = null;
    this.flow?.reset();
    this.flow = null;
    if (id) await terminalCommands.close(id).catch(() => undefined);
  }

  get connection(): SshConnectionInput | null {
    return this.spec.kind === "ssh" ? this.spec.connection : null;
  }

  // A passphrase given here unlocks the key of this connect (and later reconnects of the tab).
  async reconnect(passphrase?: string): Promise<void> {
    if (passphrase !== undefined && this.spec.kind === "ssh") {
      this.spec = { kind: "ssh", connection: { ...this.spec.connection, password: passphrase } };
    }
    await this.closeSession();
    this.restarted = true;
    if (this.hasRun) this.term.write("\r\n\x1b[2m──── reconnecting ────\x1b[0m\r\n");
    await this.start();
  }

  // Copies the selection to the system clipboard; answers false when nothing is selected.
  async copySelection(): Promise<boolean> {
    const text = this.term.getSelection();
    if (!text) return false;
    await appCommands.writeClipboard(text);
    return true;
  }

  paste(text: string): void {
    if (text) this.term.paste(text);
  }

  // Pastes the system clipboard: as the web view's own paste into the terminal's input (the
  // terminal receives it as a paste event), else through the clipboard interface where the web
  // view offers it. The interface may wait for a permission that never comes: bounded.
  async pasteFromClipboard(): Promise<void> {
    this.term.focus();
    if (document.execCommand("paste")) return;
    const text = await Promise.race([
      readClipboardText().catch(() => null),
      new Promise<null>((resolve) => setTimeout(() => resolve(null), 1000)),
    ]);
    if (text === null) throw PASTE_UNAVAILABLE;
    this.paste(text);
  }

  async dispose(): Promise<void> {
    if (this.disposed) return;
    this.disposed = true;
    this.observer?.disconnect();
    await this.closeSession();
    this.webgl?.dispose();
    this.term.dispose();
  }
}

let loggedRenderer = "";
// One console line whenever the renderer in use changes (the window writes console lines to
// standard output for its tests).
function logRenderer(kind: string, reason: string): void {
  const line = `[vashel] terminal renderer: ${kind} (${reason})`;
  if (line === loggedRenderer) return;
  loggedRenderer = line;
  console.info(line);
}

// Shift+Insert is the web view's own paste of the clipboard into the terminal.
export const PASTE_UNAVAILABLE = "Paste is not available here: use Shift+Insert";

// Reads the system clipboard for a paste; the web view may refuse.
async function readClipboardText(): Promise<string | null> {
  const clip = (navigator as Navigator & { clipboard?: Clipboard }).clipboard;
  if (clip && typeof clip.readText === "function") return clip.readText();
  return null;
}
