// A leading "~" or "~/" in a path the user typed stands for the home folder. The native
// commands take their paths as given; the page expands the tilde before it calls them, with the
// home folder the local listing of "~" names (asked once per window).

import { localFileCommands } from "./commands/localFiles";

export function expandTilde(path: string, home: string): string {
  if (path === "~") return home;
  if (!path.startsWith("~/")) return path;
  return home.endsWith("/") ? home + path.slice(2) : `${home}/${path.slice(2)}`;
}

let home: Promise<string> | null = null;

export async function withHome(path: string): Promise<string> {
  if (path !== "~" && !path.startsWith("~/")) return path;
  home ??= localFileCommands.listDir("~").then(
    (snapshot) => snapshot.path,
    (e) => {
      home = null;
      throw e;
    },
  );
  return expandTilde(path, await home);
}
