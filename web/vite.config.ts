import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vitest/config";
import solid from "vite-plugin-solid";

// The trigger worker's English recognition data, stored as "tessdata/eng.traineddata" (its
// own name: the OCR library asks for it by name). Taken at build time from the system's
// tesseract-ocr-eng package, the same file the native recogniser uses, or from
// $ZELVANE_TESSDATA_DIR.
const TESSDATA_DIR = process.env.ZELVANE_TESSDATA_DIR ?? "/usr/share/tesseract-ocr/5/tessdata";
function bundledTessdata(languages: string[]): Plugin {
  return {
    name: "zelvane-tessdata",
    apply: "build",
    generateBundle() {
      for (const lang of languages) {
        const file = resolve(TESSDATA_DIR, `${lang}.traineddata`);
        if (!existsSync(file)) this.error(`missing ${file}: install tesseract-ocr-${lang} (scripts/setup.sh) or set ZELVANE_TESSDATA_DIR`);
        this.emitFile({ type: "asset", fileName: `tessdata/${lang}.traineddata`, source: readFileSync(file) });
      }
    },
  };
}

// The built pages are embedded into the native program and served from its own asset
// scheme, so every path is relative and nothing is inlined: covers must keep their
// asset names (the catalogue list reads a cover's hash out of its file name).
export default defineConfig(({ mode }) => ({
  base: "./",
  plugins: [solid(), bundledTessdata(["eng"])],
  // The trigger worker is a classic worker script: "assets/trigger.worker-<hash>.js".
  worker: { format: "iife" as const, rollupOptions: { output: { hashCharacters: "hex" as const } } },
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
