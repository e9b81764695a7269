// Which renderer a terminal uses. The GL renderer is wanted by default, but on a software GL
// implementation (virtual machines, remote desktops, no GPU driver) it repaints late and costs
// much memory, so terminals fall back to the DOM renderer there.

import { nativeGlRenderer } from "./bridge";

const SOFTWARE_GL = /llvmpipe|softpipe|swiftshader|software rasterizer|swrast/i;

export interface RendererChoice {
  webgl: boolean;
  reason: string;
}

// `glRenderer` is the GL implementation's name, or null when the page has no WebGL.
export function chooseRenderer(wanted: boolean, glRenderer: string | null): RendererChoice {
  if (!wanted) return { webgl: false, reason: "WebGL switched off" };
  if (glRenderer === null) return { webgl: false, reason: "no WebGL" };
  if (SOFTWARE_GL.test(glRenderer)) return { webgl: false, reason: `software GL: ${glRenderer}` };
  return { webgl: true, reason: glRenderer };
}

let probed: string | null | undefined;

// The name of the GL implementation: as the window found it (it tells the page shortly after
// start-up), else as the page's WebGL gives it (which may be a masked name), asked once.
export function glRendererName(): string | null {
  const native = nativeGlRenderer();
  if (native !== null) return native;
  if (probed !== undefined) return probed;
  probed = null;
  try {
    const canvas = document.createElement("canvas");
    const gl = (canvas.getContext("webgl2") ?? canvas.getContext("webgl")) as WebGLRenderingContext | null;
    if (gl) {
      const info = gl.getExtension("WEBGL_debug_renderer_info");
      const name = gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER);
      probed = typeof name === "string" ? name : "";
      gl.getExtension("WEBGL_lose_context")?.loseContext();
    }
  } catch {
    probed = null;
  }
  return probed;
}
