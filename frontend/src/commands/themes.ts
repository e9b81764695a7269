// Custom colour themes kept as files by the native side.

import { invoke } from "../bridge";
import type { Theme } from "../themes";

export const themeCommands = {
  // Any JSON found in the themes folder; the page keeps the well-formed ones.
  listCustom: () => invoke<unknown[]>("theme_list_custom"),
  saveCustom: (theme: Theme) => invoke<void>("theme_save_custom", { theme }),
  deleteCustom: (id: string) => invoke<void>("theme_delete_custom", { id }),
};
