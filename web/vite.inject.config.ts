import { resolve } from "node:path";
import { defineConfig } from "vite";

// The page interface as one classic script that the framework runs first in every page, remote
// pages included, exposing the global `__WEXLOR__`.
export default defineConfig({
  build: {
    outDir: process.env.WEXLOR_INJECT_OUT_DIR ?? "dist-inject",
    emptyOutDir: true,
    minify: true,
    lib: {
      entry: resolve(import.meta.dirname, "src/lib/inject.ts"),
      formats: ["iife"],
      name: "__wexlorPageInterface",
      fileName: () => "page-interface.js",
    },
  },
});
