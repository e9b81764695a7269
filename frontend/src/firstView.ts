// The first terminal's view when the window starts in a terminal: the entry opens it as soon as
// the configuration is in, where the terminal tab will be and above the start-up splash, and
// writes the first terminal's output into it, so the prompt shows before the rest of the page is
// even loaded. The tab that takes the first terminal takes this view over with it
// (its terminal, fit add-on and flow of writes), and the view's own box goes.

import { terminalCommands } from "./commands/terminal";
import { peekConfigLoad } from "./earlyConfig";
import { peekFirstTerminal, type FirstTerminal } from "./firstTerminal";
import { FlowController, WriteCoalescer } from "./flow";
import type { TerminalLook } from "./look";
import { firstViewLook } from "./settings";
import { hideSplash } from "./splash";
import { openXterm } from "./xtermView";
import type { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";

export interface FirstView {
  term: Terminal;
  fit: FitAddon;
  flow: FlowController;
  // The shell's last title before the tab took over, else null.
  title: string | null;
  // Called after each write is done; the taker puts its own repaint here.
  afterWrite: () => void;
}

// The terminal host's place below the title bar (see .titlebar and .terminal-host); hidden
// until the first output is drawn, so the splash stays until there is something to see.
const BOX_STYLE =
  "position:fixed;inset:36px 0 0 0;z-index:10000;display:flex;padding:4px 0 0 6px;visibility:hidden;";

// How long the rest of the page waits for the view's first output to be drawn: a shell that
// says nothing at first does not hold the page up.
const FIRST_DRAW_WAIT_MS = 300;

let shown: { view: FirstView; box: HTMLElement; stop: () => void } | null = null;
let claimed = false;

// Opens the view once the entry's configuration load answers; called once by the entry. Settles
// when the rest of the page may load: at once where no view opens, else once the view's first
// output has been drawn (or after FIRST_DRAW_WAIT_MS).
export async function startFirstView(): Promise<void> {
  const load = peekConfigLoad();
  const first = peekFirstTerminal();
  if (!load || !first) return;
  const look = await load.then(
    (result) => firstViewLook(result.config),
    () => null,
  );
  if (!look || claimed || peekFirstTerminal() !== first) return;
  await new Promise<void>((drawn) => {
    open(look, first, drawn);
    setTimeout(drawn, FIRST_DRAW_WAIT_MS);
  });
}

// At the size the first terminal was created with, so the shell's first output fits it; the
// tab fits the view to its box when it takes it over.
function open(look: TerminalLook, first: FirstTerminal, drawn: () => void): void {
  const { sessionId, events } = first;
  const box = document.createElement("div");
  box.setAttribute("style", BOX_STYLE + `background:${look.theme.background ?? "#000"};`);
  const host = document.createElement("div");
  host.style.flex = "1";
  host.style.minHeight = "0";
  box.appendChild(host);
  document.body.appendChild(box);
  const { term, fit } = openXterm(look, host, { cols: first.cols, rows: first.rows });
  const view: FirstView = {
    term,
    fit,
    title: null,
    afterWrite: () => undefined,
    flow: new FlowController(
      new WriteCoalescer((data, done) =>
        term.write(data, () => {
          done();
          view.afterWrite();
          // The view shows, and the splash goes, once the first output is drawn.
          if (shown?.view !== view || box.style.visibility === "visible") return;
          box.style.visibility = "visible";
          hideSplash(document, "at once");
          term.focus();
          // The rows are drawn in the next frame; the rest of the page comes after it.
          requestAnimationFrame(() => setTimeout(drawn, 0));
        }),
      ).push,
      (blocked) => {
        terminalCommands.setFlowControl(sessionId, blocked).catch(() => undefined);
      },
    ),
  };
  const listeners = [
    term.onTitleChange((title) => (view.title = title)),
    term.onData((data) => {
      terminalCommands.input(sessionId, data).catch(() => undefined);
    }),
  ];
  shown = { view, box, stop: () => listeners.forEach((l) => l.dispose()) };
  events.attachOutput((text) => view.flow.push(text));
}

// The view for the tab that takes the first terminal, moved into `container`; null when none
// is shown. Only the first call can take it.
export function claimFirstView(container: HTMLElement): FirstView | null {
  claimed = true;
  const taken = shown;
  shown = null;
  if (!taken) return null;
  taken.stop();
  const element = taken.view.term.element;
  if (element) container.appendChild(element);
  taken.box.remove();
  return taken.view;
}
