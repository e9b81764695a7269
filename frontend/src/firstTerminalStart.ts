// Imported first by the entry, so that the first terminal's shell starts before the rest of
// the page is even evaluated.
import { startFirstTerminal } from "./firstTerminal";

startFirstTerminal();
