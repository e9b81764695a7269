import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The built directory is embedded into the program; VASHEL_FRONTEND_OUT_DIR lets the CMake
// build place it inside the build tree.
export default defineConfig({
  plugins: [react()],
  base: "/",
  server: {
    host: "127.0.0.1",
    port: 8100,
    strictPort: true,
    // Tests read the native command table from the source tree; the dev server serves only
    // the front end.
    fs: process.env.VITEST ? { allow: [".."] } : undefined,
  },
  esbuild: { charset: "ascii" },
  build: {
    outDir: process.env.VASHEL_FRONTEND_OUT_DIR || "dist",
    emptyOutDir: true,
    target: "es2020",
    chunkSizeWarningLimit: 4096,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
