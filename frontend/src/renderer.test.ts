import { describe, expect, it } from "vitest";
import { chooseRenderer } from "./renderer";

describe("chooseRenderer", () => {
  it.each([
    [true, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", true],
    [true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true],
    [true, "llvmpipe (LLVM 15.0.6, 256 bits)", false],
    [true, "softpipe", false],
    [true, "Google SwiftShader", false],
    [true, "ANGLE (Google, Vulkan 1.1.0 (SwiftShader Device (Subzero)), SwiftShader driver)", false],
    [true, null, false],
    [false, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false],
  ])("wanted %s on %s: WebGL %s", (wanted, name, webgl) => {
    expect(chooseRenderer(wanted, name).webgl).toBe(webgl);
  });

  it("names the software implementation it avoided", () => {
    expect(chooseRenderer(true, "llvmpipe (LLVM 15.0.6, 256 bits)").reason).toBe("software GL: llvmpipe (LLVM 15.0.6, 256 bits)");
  });
});
