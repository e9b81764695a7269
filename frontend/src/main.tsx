// The entry: the first terminal's shell and the configuration are asked for first; then the
// first terminal's view (and the terminal renderer with it) loads before the rest of the page,
// so that a window that starts in a terminal shows the shell's prompt before the rest is loaded.
import "./firstTerminalStart";
import "@xterm/xterm/css/xterm.css";
import "./styles.css";

import("./firstView")
  .then((view) => view.startFirstView())
  .catch(() => undefined)
  .then(() => import("./root"))
  .then((root) => root.renderRoot());
