import { afterEach, describe, expect, it } from "vitest";
import { setBridgeBackend } from "./bridge";
import { expandTilde, withHome } from "./homePath";

afterEach(() => setBridgeBackend(null));

describe("home paths", () => {
  it.each([
    ["~", "/home/me", "/home/me"],
    ["~/", "/home/me", "/home/me/"],
    ["~/projects/app", "/home/me", "/home/me/projects/app"],
    ["~/x", "/", "/x"],
    // Only a leading tilde of the user's own home: another user's, or one inside, stays.
    ["~other/x", "/home/me", "~other/x"],
    ["/srv/~/x", "/home/me", "/srv/~/x"],
    ["data/~", "/home/me", "data/~"],
    ["", "/home/me", ""],
  ])("%j with home %j is %j", (path, home, expanded) => {
    expect(expandTilde(path, home)).toBe(expanded);
  });

  it("asks the local listing of ~ once for the home folder, and only for a path that needs it", async () => {
    const calls: Array<[string, unknown]> = [];
    setBridgeBackend({
      invoke: async (command, args) => {
        calls.push([command, args]);
        return { path: "/home/me", entries: [] };
      },
      listen: () => () => undefined,
    });
    expect(await withHome("/abs/path")).toBe("/abs/path");
    expect(calls).toEqual([]);
    expect(await withHome("~/a")).toBe("/home/me/a");
    expect(await withHome("~")).toBe("/home/me");
    expect(calls).toEqual([["transfer_list_local_dir", { path: "~" }]]);
  });
});
