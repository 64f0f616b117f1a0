import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { VERSION } from "./version";

const root = resolve(import.meta.dirname, "../..");

describe("version", () => {
  test("the page's version is package.json's and equals the native build's project version", () => {
    const pkg = JSON.parse(readFileSync(resolve(root, "web/package.json"), "utf8")) as { version: string };
    const cmake = readFileSync(resolve(root, "CMakeLists.txt"), "utf8");
    const project = /^project\(zelvane\s+VERSION\s+([0-9.]+)\b/m.exec(cmake);
    expect(project?.[1]).toBeDefined();
    expect(VERSION).toBe(pkg.version);
    expect(pkg.version).toBe(project?.[1]);
  });
});
