import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The built pages become the application's embedded asset table, so the chunk layout is fixed:
// one entry module per shell, the shared module `index`, the settings module, the runtime module
// `globals` (component runtime, page interface, shared style sheet) and the icon module named
// after the icon set's icon-building function. Names carry an eight-character content hash.
const root = import.meta.dirname;
const src = (path: string) => resolve(root, "src", path);

// Higher priority groups claim a module (and what it imports) first.
const chunkGroups = [
  {
    name: "globals",
    priority: 40,
    test: (id: string) =>
      /node_modules[\\/](react|react-dom|scheduler)[\\/]/.test(id) ||
      id.startsWith(src("lib")) ||
      id === src("globals.tsx") ||
      id.includes("rolldown/runtime"),
  },
  { name: "createLucideIcon", priority: 30, test: /node_modules[\\/]lucide-react[\\/]/ },
  { name: "SettingsContext", priority: 20, test: (id: string) => id === src("SettingsContext.tsx") },
  { name: "index", priority: 10, test: (id: string) => id.startsWith(src("shared")) },
];

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: process.env.WEXLOR_PAGES_OUT_DIR ?? "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        main: resolve(root, "index.html"),
        onboarding: resolve(root, "onboarding.html"),
        pill: resolve(root, "pill.html"),
        toast: resolve(root, "toast.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
        codeSplitting: { groups: chunkGroups },
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
  },
});
