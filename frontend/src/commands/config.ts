// The configuration document: load, save, and the raw file text.

import { invoke } from "../bridge";
import type { ConfigLoadResult, VashelConfig } from "../types";

export const configCommands = {
  load: () => invoke<VashelConfig>("config_load"),
  loadWithFirstRunFlag: () => invoke<ConfigLoadResult>("config_load_with_first_run_flag"),
  save: (config: VashelConfig) => invoke<void>("config_save", { config }),
  readRaw: () => invoke<string>("config_read_raw"),
  // Answers the document parsed from the saved text; a text that does not parse is refused.
  saveRaw: (raw: string) => invoke<VashelConfig>("config_save_raw", { raw }),
};
