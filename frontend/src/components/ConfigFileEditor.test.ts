import { describe, expect, it } from "vitest";
import { lineNumbers } from "./ConfigFileEditor";

describe("lineNumbers", () => {
  it.each([
    ["", "1"],
    ["version: 2", "1"],
    ["a\nb", "1\n2"],
    ["a\nb\n", "1\n2\n3"],
  ])("numbers %j as %j", (text, numbers) => {
    expect(lineNumbers(text)).toBe(numbers);
  });
});
