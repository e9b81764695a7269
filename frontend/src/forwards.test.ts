import { describe, expect, it } from "vitest";
import { describeForward, draftOf, forwardFromDraft, listenPortHint, type ForwardDraft } from "./forwards";
import type { PortForwardConfig } from "./types";

const draft = (patch: Partial<ForwardDraft>): ForwardDraft => ({ ...draftOf(null, "c1"), label: "db", ...patch });

describe("port forward editing", () => {
  it("writes only the fields that have values and keeps the id when editing", () => {
    const saved: PortForwardConfig = {
      id: "f1",
      label: "db",
      connectionId: "c1",
      kind: "local",
      listenPort: 15432,
      remoteHost: "127.0.0.1",
      remotePort: 5432,
    };
    expect(forwardFromDraft(draftOf(saved, ""))).toEqual({ ...saved, enabled: false });
    expect(forwardFromDraft(draft({ kind: "dynamic", listenPort: "1080", remoteHost: "x", remotePort: "1" }))).toMatchObject({
      kind: "dynamic",
      listenPort: 1080,
    });
    expect(forwardFromDraft(draft({ kind: "dynamic" }))).not.toHaveProperty("remoteHost");
  });

  it.each<[Partial<ForwardDraft>, string]>([
    [{ label: " " }, "Label is required"],
    [{ connectionId: "" }, "Choose the SSH connection to forward through"],
    [{ listenPort: "70000", remoteHost: "h", remotePort: "1" }, "Listen port must be a number from 0 to 65535"],
    [{ remoteHost: "h", remotePort: "-1" }, "Remote port must be a number from 0 to 65535"],
    [{ remoteHost: "", remotePort: "22" }, "Target host and port are required"],
  ])("refuses %o", (patch, text) => {
    expect(() => forwardFromDraft(draft(patch))).toThrow(text);
  });

  it("describes each kind", () => {
    const base = { id: "f", label: "l", connectionId: "c" };
    expect(describeForward(undefined, { ...base, kind: "local", listenPort: 8080, remoteHost: "web", remotePort: 80 })).toBe(
      "127.0.0.1:8080 → web:80",
    );
    expect(describeForward(undefined, { ...base, kind: "dynamic", listenPort: 1080 })).toBe("SOCKS5 on 127.0.0.1:1080");
    expect(describeForward(undefined, { ...base, kind: "dynamic" })).toBe("SOCKS5 on 127.0.0.1:1080");
    expect(describeForward(undefined, { ...base, kind: "local", remoteHost: "web", remotePort: 80 })).toBe("127.0.0.1:0 → web:80");
    expect(describeForward(undefined, { ...base, kind: "remote", listenPort: 9000, remoteHost: "localhost", remotePort: 3000 })).toBe(
      "remote 127.0.0.1:9000 → localhost:3000",
    );
  });
});

describe("listenPortHint", () => {
  it.each([
    ["local", "empty or 0 = any free port"],
    ["remote", "empty or 0 = any free port"],
    ["dynamic", "empty = 1080, 0 = any free port"],
  ] as const)("for a %s forward says %s", (kind, hint) => {
    expect(listenPortHint(kind)).toBe(hint);
  });
});
