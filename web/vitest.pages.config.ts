import { defineConfig } from "vitest/config";

// The built pages in a real browser engine (headless Chromium); run after `npm run build`.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.test.ts"],
    testTimeout: 60_000,
  },
});
