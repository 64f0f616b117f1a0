import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

// The built pages are embedded into the native program and served from its own asset
// scheme, so every path is relative and nothing is inlined: covers must keep their
// asset names (the catalogue list reads a cover's hash out of its file name).
export default defineConfig(({ mode }) => ({
  base: "./",
  plugins: [solid()],
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        terminal: resolve(import.meta.dirname, "terminal/index.html"),
      },
      output: { hashCharacters: "hex" },
    },
  },
  // Tests run in Node; they need Solid's reactive client build, not its server build.
  resolve: mode === "test" ? { conditions: ["development", "browser"] } : undefined,
  test: {
    environment: "node",
    setupFiles: ["tests/setup.ts"],
    include: ["src/**/*.test.ts", "tests/**/*.test.ts"],
    exclude: ["tests/pages/**", "node_modules/**"],
    reporters: ["default"],
    server: { deps: { inline: [/solid-js/] } },
  },
}));
