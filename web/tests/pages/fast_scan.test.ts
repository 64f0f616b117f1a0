import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { expect, test } from "vitest";
import { openPage, suiteBrowser } from "../support/browser";
import { fakeShell } from "../support/page-shell";

const browser = suiteBrowser();

test("the fast-scan checkbox is on at first, and turning it off is kept across a reload", async () => {
  const { page } = await openPage(browser(), "/index.html", fakeShell);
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
