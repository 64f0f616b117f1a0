import { defineConfig } from "vitest/config";

// Page tests: the built pages (dist/) served on 127.0.0.1 and driven in Debian's
// Chromium through playwright-core. Run `npm run build` first.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/pages/**/*.test.ts"],
    globalSetup: ["tests/pages/global-setup.ts"],
    testTimeout: 30_000,
    hookTimeout: 30_000,
    fileParallelism: false,
  },
});
