import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { openPage, suiteBrowser } from "../support/browser";

const browser = suiteBrowser();

const setting = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);
const dialog = (page: Page) => page.locator("dialog.dialog");

async function openSettings(page: Page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await expect.poll(() => dialog(page).getAttribute("open")).toBe("");
}

describe("in a plain browser", () => {
  test.each(["/index.html", "/terminal/index.html"])("%s renders from bundled files only", async (path) => {
    const { page, foreignRequests } = await openPage(browser(), path);
    await page.waitForSelector("#root *");
    await page.waitForLoadState("networkidle");
    expect(foreignRequests).toEqual([]);
  });

  test("top bar and desktop-only notice", async () => {
    const { page } = await openPage(browser(), "/index.html");
    const bar = page.locator(".top-bar");
    await expect.poll(() => bar.locator(".title").textContent()).toBe("Zelvane");
    expect(await bar.locator(".version").textContent()).toBe("v0.15.9");
    expect(await bar.locator(".tag").textContent()).toBe("Beta");
    await openSettings(page);
    expect(await dialog(page).getByText("This feature is only available on desktop.").count()).toBe(1);
    expect(await dialog(page).getByText("Auto export clips when processing is finished").count()).toBe(0);
  });
});

describe("dialogs", () => {
  test("a confirmation opened over a dialog takes its place and answers only itself", async () => {
    const { page } = await openPage(browser(), "/index.html");
    await page.evaluate(() => localStorage.setItem("folder", JSON.stringify("/kept")));
    await openSettings(page);
    await dialog(page).getByRole("button", { name: "Clear all settings" }).click();
    await expect.poll(() => dialog(page).textContent()).toContain("Are you sure you want to reset all settings to their default?");
    expect(await page.locator("dialog").count()).toBe(1);
    expect(await dialog(page).getByText("How many times per second to run triggers").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Cancel");
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => dialog(page).getAttribute("open")).toBeNull();
    expect(await setting(page, "folder")).toBe('"/kept"');
  });

  test("consenting to clear the settings erases them", async () => {
    const { page } = await openPage(browser(), "/index.html");
    await page.evaluate(() => localStorage.setItem("samplesPerSecond", "9"));
    await openSettings(page);
    await dialog(page).getByRole("button", { name: "Clear all settings" }).click();
    await Promise.all([page.waitForEvent("load"), dialog(page).getByRole("button", { name: "Confirm" }).click()]);
    // The page reloaded; its start-up may store nothing but what it computes afresh.
    expect(await setting(page, "samplesPerSecond")).toBeNull();
  });

  test.each([
    ["Escape", (p: Page) => p.keyboard.press("Escape")],
    ["a click beside the dialog", (p: Page) => p.mouse.click(5, 700)],
    ["the close icon", (p: Page) => p.getByRole("button", { name: "Close Settings" }).click()],
  ])("%s closes the dialog", async (_, act) => {
    const { page } = await openPage(browser(), "/index.html");
    await openSettings(page);
    await act(page);
    await expect.poll(() => dialog(page).getAttribute("open")).toBeNull();
  });
});

describe("settings", () => {
  test("numbers are stored when the field is left, not while typing", async () => {
    const { page } = await openPage(browser(), "/index.html");
    await openSettings(page);
    const samples = dialog(page).getByLabel("How many times per second to run triggers");
    await samples.fill("5");
    expect(await setting(page, "samplesPerSecond")).toBeNull();
    await page.keyboard.press("Tab");
    expect(await setting(page, "samplesPerSecond")).toBe("5");

    const buffer = dialog(page).getByLabel("Replay buffer duration (seconds)");
    await buffer.fill("30");
    expect(await setting(page, "replayBufferDuration")).toBeNull();

    // Nothing runs image processing on a GPU: the panel does not offer it.
    expect(await dialog(page).getByText("Run image processing on the GPU").count()).toBe(0);
    const threads = dialog(page).getByLabel("Number of threads for text recognition");
    await threads.fill("1");
    await page.keyboard.press("Tab");
    expect(await setting(page, "numTesseractWorkers")).toBe("1");
    await dialog(page).getByLabel("Show changelog").selectOption({ label: "Never" });
    expect(await setting(page, "changelogPreference")).toBe('"never"');

    await dialog(page).getByRole("checkbox", { name: "Combine clips that occur close together" }).uncheck();
    expect(await setting(page, "combineClips")).toBe("false");
    expect(await dialog(page).getByText("Window of time to combine clips (seconds)").count()).toBe(0);
  });
});

describe("configuration library", () => {
  async function ready(page: Page) {
    const picker = page.getByRole("combobox", { name: "Config", exact: true });
    await picker.click();
    await expect.poll(() => page.getByRole("option").count()).toBe(54);
    return picker;
  }

  test("the picker searches titles, counts triggers and shows covers", async () => {
    const { page } = await openPage(browser(), "/index.html");
    const picker = await ready(page);
    expect(await picker.getAttribute("placeholder")).toBe("Select game or config...");
    await picker.fill("league of");
    const options = page.getByRole("option");
    expect(await options.locator(".title").allTextContents()).toEqual([
      "League of Legends",
      "League of Legends (Spectator)",
      "League of Legends (Stat Tracker)",
    ]);
    expect(await options.locator(".count").allTextContents()).toEqual(["4 triggers", "1 trigger", "4 triggers"]);
    // The covers load after the options render: wait (bounded) until they have.
    await page.waitForFunction(
      () => [...document.querySelectorAll<HTMLImageElement>('[role="option"] img.cover')].every((i) => i.complete),
      undefined,
      { timeout: 10_000 },
    );
    const covers = await options.locator("img.cover").evaluateAll((imgs) => imgs.map((i) => [(i as HTMLImageElement).src, (i as HTMLImageElement).naturalWidth]));
    expect(new Set(covers.map(([src]) => src)).size).toBe(1);
    expect(covers[0]![1]).toBeGreaterThan(0);
    await options.filter({ hasText: "Spectator" }).click();
    expect(await setting(page, "selectedConfigId")).toBe('"league-of-legends-spectator"');
    expect(await picker.inputValue()).toBe("League of Legends (Spectator)");
  });

  test("create, export, import and delete", async () => {
    const { page } = await openPage(browser(), "/index.html", () => {
      // Files the open-file picker hands back.
      (window as unknown as Record<string, unknown>).showOpenFilePicker = async () =>
        ((window as unknown as { __picked: string[] }).__picked ?? []).map((text, i) => ({
          getFile: async () => new File([text], `c${i}.json`, { type: "application/json" }),
        }));
    });
    await ready(page);
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Create new config" }).click();
    const create = dialog(page).getByRole("button", { name: "Create" });
    await dialog(page).getByPlaceholder("unique-id-with-dashes").pressSequentially("Valorant");
    expect(await dialog(page).getByPlaceholder("unique-id-with-dashes").inputValue()).toBe("valorant");
    expect(await dialog(page).getByText("ID already taken").count()).toBe(1);
    await dialog(page).getByPlaceholder("Human readable name").fill("My Config");
    expect(await create.isDisabled()).toBe(true);
    await dialog(page).getByPlaceholder("unique-id-with-dashes").fill("");
    await dialog(page).getByPlaceholder("unique-id-with-dashes").pressSequentially("My Config!");
    expect(await dialog(page).getByPlaceholder("unique-id-with-dashes").inputValue()).toBe("my-config-");
    expect(await create.isDisabled()).toBe(false);
    await create.click();
    await page.getByText("Created my-config-").waitFor();
    expect(await setting(page, "selectedConfigId")).toBe('"my-config-"');

    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export config JSON" }).click()]);
    expect(download.suggestedFilename()).toBe("my-config-.json");
    const exported = JSON.parse(await page.evaluate(async (url) => (await fetch(url)).text(), download.url()));
    expect(exported).toEqual({ id: "my-config-", title: "My Config", custom: true, triggers: [] });

    const trigger = { id: "t-1", title: "T", cropFunction: { x: 1, y: 1, width: 5, height: 5 }, filters: [{ type: "threshold", r: 1, g: 2, b: 3, threshold: 4 }], parser: { type: "regex", regex: "X" } };
    await page.evaluate(
      (files) => ((window as unknown as { __picked: string[] }).__picked = files),
      [JSON.stringify({ id: "imported", title: "Imported", triggers: [trigger] }), JSON.stringify({ id: "imported", title: "Again", triggers: [] })],
    );
    await page.getByRole("button", { name: "Import config JSON" }).click();
    await page.getByText("Imported 1 config", { exact: true }).waitFor();
    await page.getByText("Config imported already exists").waitFor();

    await page.getByRole("button", { name: "Delete config" }).click();
    await expect.poll(() => dialog(page).textContent()).toContain('Are you sure you want to delete "my-config-"?');
    await dialog(page).getByRole("button", { name: "Delete" }).click();
    await page.getByText("Deleted my-config-").waitFor();
    expect(await setting(page, "selectedConfigId")).toBeNull();

    const picker = page.getByRole("combobox", { name: "Config", exact: true });
    await picker.click();
    await picker.fill("Imported");
    expect(await page.getByRole("option").locator(".count").allTextContents()).toEqual(["1 trigger"]);
    await picker.fill("My Config");
    expect(await page.getByRole("option").count()).toBe(0);
  });
});

describe("terminal window", () => {
  test("shows log events after its first line, styled by content", async () => {
    const { page } = await openPage(browser(), "/terminal/index.html", () => {
      const handlers: ((payload: unknown, meta: unknown) => void)[] = [];
      const w = window as unknown as Record<string, unknown>;
      w.__readyCalls = 0;
      w.__emit = (line: string) => handlers.forEach((h) => h(line, { event: "log", target: "terminal" }));
      w.__ZELVANE__ = {
        label: "terminal",
        invoke: async () => null,
        listen: (event: string, h: (p: unknown, m: unknown) => void) => (event === "log" ? handlers.push(h) : 0),
        unlisten: () => {},
        ready: () => void (w.__readyCalls = (w.__readyCalls as number) + 1),
      };
    });
    await page.waitForSelector(".terminal pre");
    expect(await page.evaluate(() => (window as unknown as { __readyCalls: number }).__readyCalls)).toBe(1);
    for (const line of ["$ ffmpeg -i in.mp4", "[clip] [error] bad input", "frame=1"]) {
      await page.evaluate((l) => (window as unknown as { __emit: (l: string) => void }).__emit(l), line);
    }
    const rows = page.locator(".terminal pre");
    await expect.poll(() => rows.count()).toBe(4);
    expect(await rows.allTextContents()).toEqual(["[ui] Ready. Waiting for commands from the UI.", "$ ffmpeg -i in.mp4", "[clip] [error] bad input", "frame=1"]);
    expect(await rows.evaluateAll((els) => els.map((e) => e.className))).toEqual(["success", "command", "error", ""]);

    // A long log keeps its newest 5,000 lines.
    await page.evaluate(() => {
      const emit = (window as unknown as { __emit: (l: string) => void }).__emit;
      for (let i = 1; i <= 5100; i++) emit(`line ${i}`);
    });
    await expect.poll(() => page.locator(".terminal pre").last().textContent()).toBe("line 5100");
    expect(await rows.count()).toBe(5000);
    expect(await rows.first().textContent()).toBe("line 101");
    // ...and shows its end.
    const atEnd = () => page.locator(".terminal").evaluate((t) => Math.abs(t.scrollTop + t.clientHeight - t.scrollHeight) <= 1);
    await expect.poll(atEnd, { timeout: 5000 }).toBe(true);
  });
});
