import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, inject } from "vitest";

const CHROMIUM = process.env.ZELVANE_CHROMIUM ?? "/usr/bin/chromium";

// Chromium's stand-ins for the screen and its sound: display capture is granted without a
// picker and answers a generated moving picture with a beeping audio track.
export const FAKE_CAPTURE_ARGS = [
  "--use-fake-ui-for-media-stream",
  "--use-fake-device-for-media-stream",
  "--auto-select-desktop-capture-source=Entire screen",
  "--auto-accept-this-tab-capture",
];

// Debian's Chromium, headless, with every call home switched off.
export async function launch(extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-gpu",
      ...extraArgs,
    ],
  });
}

// One browser for the test file: launched before its tests, closed after them.
export function suiteBrowser(extraArgs: string[] = []): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launch(extraArgs);
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error("the browser is not running");
    return browser;
  };
}

export interface OpenedPage {
  page: Page;
  // Requests the page made to anything other than the test server.
  foreignRequests: string[];
  consoleErrors: string[];
}

// Opens `path` of the built pages in a fresh context (fresh storage). `init` runs in the
// page before any of its scripts, e.g. to install a fake shell bridge.
export async function openPage(browser: Browser, path: string, init?: () => void): Promise<OpenedPage> {
  const base = inject("baseUrl");
  const context = await browser.newContext();
  const page = await context.newPage();
  const foreignRequests: string[] = [];
  const consoleErrors: string[] = [];
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(base) && !u.startsWith("data:") && !u.startsWith("blob:")) foreignRequests.push(u);
  });
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  if (init) await page.addInitScript(init);
  await page.goto(base + path);
  return { page, foreignRequests, consoleErrors };
}
