import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { launch, openPage } from "./browser";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

test.each(["/index.html", "/terminal/index.html"])("%s renders from local files only", async (path) => {
  const { page, foreignRequests } = await openPage(browser, path);
  await page.waitForSelector("#root *");
  expect(foreignRequests).toEqual([]);
});
