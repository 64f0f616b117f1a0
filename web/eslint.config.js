// Lint for the page's code, its tests and build scripts: ESLint's and typescript-eslint's
// recommended rules, and Solid's (reactivity, JSX). Run by `npm run lint`, which allows
// no warnings.
import js from "@eslint/js";
import solid from "eslint-plugin-solid/configs/typescript";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    ...solid,
    languageOptions: { ...solid.languageOptions, globals: { ...globals.browser } },
  },
  {
    files: ["scripts/**", "tests/pages/global-setup.ts", "*.config.ts"],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    rules: {
      // tsc checks unused names already (noUnusedLocals, noUnusedParameters), with its own "_" and rest-sibling exceptions.
      "@typescript-eslint/no-unused-vars": "off",
      // A `let` assigned once after closures that read it later (app/services.ts: the run reads the player made after it) stays a `let`.
      "prefer-const": ["error", { ignoreReadBeforeAssign: true }],
    },
  },
  {
    files: ["**/*.ts"],
    // Stores, effect modules and tests read signals in callbacks and timers on purpose; the rule's analysis is meant for components.
    rules: { "solid/reactivity": "off" },
  },
);
