// Imported first by the entry, so that the first terminal's shell starts, and the configuration
// is asked for, before the rest of the page is even evaluated.
import { startConfigLoad } from "./earlyConfig";
import { startFirstTerminal } from "./firstTerminal";

startFirstTerminal();
startConfigLoad();
