import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The built pages become the application's embedded asset table, so the chunk layout is fixed:
// one entry module per shell, the shared module `index` (with the libraries only it uses), the
// settings module, the runtime module `globals` (component runtime, page interface, shared style
// sheet) and the icon module named after the icon set's icon-building function. A library that
// two pages share must be claimed by one of these groups, or the build would make a chunk of its
// own. Names carry an eight-character content hash.
const root = import.meta.dirname;
const src = (path: string) => resolve(root, "src", path);
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Higher priority groups claim a module (and what it imports) first.
const chunkGroups = [
  {
    name: "globals",
    priority: 40,
    // A rule, not a function: the bundler's own runtime helpers are matched by rules only.
    test: new RegExp(
      [
        String.raw`node_modules[\\/](react|react-dom|scheduler)[\\/]`,
        escape(src("lib")) + String.raw`[\\/]`,
        escape(src("globals.tsx")) + "$",
        "rolldown/runtime",
      ].join("|"),
    ),
  },
  { name: "createLucideIcon", priority: 30, test: /node_modules[\\/]lucide-react[\\/]/ },
  { name: "SettingsContext", priority: 20, test: (id: string) => id === src("SettingsContext.tsx") },
  {
    name: "index",
    priority: 10,
    test: (id: string) => id.startsWith(src("shared")) || /node_modules[\\/](sonner|clsx|tailwind-merge)[\\/]/.test(id),
  },
];

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  // Development builds of the application load the pages from here while it runs.
  server: { host: "localhost", port: 1420, strictPort: true },
  resolve: {
    alias: [
      { find: /^react$/, replacement: src("lib/react.js") },
      { find: /^react-original$/, replacement: resolve(root, "node_modules/react/index.js") },
      { find: /^react-dom$/, replacement: src("lib/react-dom.js") },
      { find: /^react-dom-original$/, replacement: resolve(root, "node_modules/react-dom/index.js") },
    ],
  },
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
    // The page tests in a real browser engine have their own configuration.
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "jsdom",
    globals: true,
    // A verdict must not depend on the machine's speed: the runner's 5 s per test and the
    // testing library's 1 s waits fail on a loaded CI machine while nothing is wrong.
    testTimeout: 60_000,
    setupFiles: ["src/test-setup.ts"],
  },
});
