import { describe, expect, it } from "vitest";
import { foldProgress, NO_PROGRESS, progressPercent } from "./updates";

describe("update progress", () => {
  it("adds chunk lengths up to the announced length", () => {
    let p = foldProgress(NO_PROGRESS, { event: "Started", data: { contentLength: 400 } });
    p = foldProgress(p, { event: "Progress", data: { chunkLength: 100 } });
    expect(progressPercent(p)).toBe(25);
    p = foldProgress(p, { event: "Progress", data: { chunkLength: 300 } });
    expect(progressPercent(p)).toBe(100);
    p = foldProgress(p, { event: "Finished" });
    expect(p).toEqual({ total: 400, received: 400, finished: true });
  });

  it("has no percentage without a content length until it finishes, and ignores odd events", () => {
    let p = foldProgress(NO_PROGRESS, { event: "Started", data: { contentLength: null } });
    p = foldProgress(p, { event: "Progress", data: { chunkLength: 10 } });
    p = foldProgress(p, { event: "Other" });
    p = foldProgress(p, "noise");
    expect(progressPercent(p)).toBeNull();
    expect(p.received).toBe(10);
    expect(progressPercent(foldProgress(p, { event: "Finished" }))).toBe(100);
  });
});
