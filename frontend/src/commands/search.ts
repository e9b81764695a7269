// Text search in a local folder.

import { invoke } from "../bridge";
import type { SearchMatch } from "../files/types";

export interface SearchArgs {
  rootPath: string;
  query: string;
  // Comma-separated globs, or one regular expression each when regex is on.
  includePatterns?: string | null;
  excludePatterns?: string | null;
  regex: boolean;
}

export const searchCommands = {
  // At most 500 hits.
  searchText: (args: SearchArgs) =>
    invoke<SearchMatch[]>(
      "search_text",
      Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined && v !== null && v !== "")),
    ),
};
