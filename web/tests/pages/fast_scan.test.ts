import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, expect, test } from "vitest";
import { launch, openPage } from "../support/browser";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

// The least of a shell for the settings panel's desktop part.
function fakeShell() {
  (window as unknown as Record<string, unknown>).__ZELVANE__ = {
    label: "main",
    invoke: async (name: string) => (name === "shell.cli.matches" ? {} : name === "get_port" || name === "get_access_token" ? new Promise(() => {}) : null),
    listen: () => 1,
    unlisten: () => {},
    ready: () => {},
  };
}

test("the fast-scan checkbox is on at first, and turning it off is kept across a reload", async () => {
  const { page } = await openPage(browser, "/index.html", fakeShell);
  const box = async () => {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const found = page.locator("dialog[open]").getByRole("checkbox", { name: /Fast scan/ });
    await expect.poll(() => found.count()).toBe(1);
    return found;
  };
  const first = await box();
  expect(await first.isChecked()).toBe(true);
  const dir = resolve(import.meta.dirname, "../../../build/screenshots");
  mkdirSync(dir, { recursive: true });
  await page.locator("dialog[open]").screenshot({ path: resolve(dir, "settings-fast-scan.png") });
  await first.uncheck();
  expect(await page.evaluate(() => localStorage.getItem("fastScan"))).toBe("false");
  // A stored choice is the user's: the default on does not replace it.
  await page.reload();
  expect(await (await box()).isChecked()).toBe(false);
});
