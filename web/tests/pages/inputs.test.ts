import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { openPage, suiteBrowser } from "../support/browser";
import { fakeShell } from "../support/page-shell";

const browser = suiteBrowser();

const rows = (page: Page) =>
  page.locator(".input-row").evaluateAll((els) => els.map((e) => `${e.querySelector(".row-label")?.textContent}: ${e.querySelector(".row-status")?.textContent}`));
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emit: (e: unknown, p: unknown) => void }).__emit(e, p), [event, payload] as const);

describe("input panel", () => {
  test("files from the dialog and from a drop, an address, and clearing", async () => {
    const { page, consoleErrors } = await openPage(browser(), "/index.html", fakeShell);
    const panel = page.locator(".inputs-panel");
    await expect.poll(() => panel.locator("h2").textContent()).toBe("Input Videos");
    await panel.getByRole("button", { name: "Add Videos" }).click();
    await expect.poll(() => rows(page).then((r) => r.sort())).toEqual(["first match.mp4: Pending", "second.mkv: Pending"]);

    await emit(page, "file-drop-hover", ["/videos/third.mp4"]);
    await expect.poll(() => page.getByText("Drop files here to import them").count()).toBe(1);
    await emit(page, "file-drop", ["/videos/third.mp4"]);
    await expect.poll(() => rows(page).then((r) => r.length)).toBe(3);
    expect(await page.getByText("Drop files here to import them").count()).toBe(0);

    await panel.getByRole("button", { name: "Add from URL" }).click();
    const dialog = page.locator("dialog.dialog");
    await expect.poll(() => dialog.locator("h2").textContent()).toBe("Add videos from URL");
    const field = dialog.getByPlaceholder("Insert link");
    await field.fill("not a link");
    expect(await dialog.getByText("Invalid URL").count()).toBe(1);
    expect(await dialog.getByRole("button", { name: "Add" }).isDisabled()).toBe(true);
    await field.fill("https://cdn.example.com/live/stream.m3u8");
    expect(await dialog.getByText("Invalid URL").count()).toBe(0);
    await dialog.getByRole("button", { name: "Add" }).click();
    await expect.poll(() => rows(page)).toContain("https://cdn.example.com/live/stream.m3u8: Pending");
    expect(await page.evaluate(() => localStorage.getItem("addFromUrl"))).toBe('"https://cdn.example.com/live/stream.m3u8"');

    await panel.getByRole("button", { name: "Clear" }).click();
    await expect.poll(() => dialog.textContent()).toContain("Are you sure you want to delete all current inputs?");
    await dialog.getByRole("button", { name: "Clear" }).click();
    await expect.poll(() => rows(page)).toEqual([]);
    expect(consoleErrors.filter((e) => !e.includes("%ZELVANE_CSP%"))).toEqual([]);
  });

  test("a run: the job description, progress, a clip and the end", async () => {
    const { page } = await openPage(browser(), "/index.html?config=rocket-league", fakeShell);
    await page.waitForSelector(".find-clips-button");
    await page.evaluate(() => (window as unknown as { addFile: (p: string) => Promise<boolean> }).addFile("/videos/match.mp4"));
    const find = page.locator(".find-clips-button");
    await expect.poll(() => find.isEnabled()).toBe(true);
    await find.click();
    const started = () =>
      page.evaluate(() => (window as unknown as { __calls: [string, { config: { inputVideo: string; triggers: { id: string }[] } }][] }).__calls.filter(([n]) => n === "start_job"));
    await expect.poll(() => started().then((s) => s.length)).toBe(1);
    const [, { config }] = (await started())[0]!;
    expect(config.inputVideo).toBe("/videos/match.mp4");
    expect(config.triggers.map((t) => t.id)).toEqual(["rl-goal"]);
    expect(await page.locator(".stop-processing").count()).toBe(1);

    await emit(page, "duration", 60);
    await emit(page, "speed", 4.25);
    await emit(page, "trigger-run", { frameNum: 60, stats: null, timestamp: 30, triggerId: "rl-goal", value: "GOAL!\n" });
    await expect.poll(() => rows(page)).toEqual(["match.mp4: Processing 50%, 1 clip"]);
    expect(await page.locator(".status-line .status-text").textContent()).toBe("Processing @ 4.3x speed, 50% done. 1 clip found.");
    await emit(page, "done", null);
    await expect.poll(() => rows(page)).toEqual(["match.mp4: Done, 1 clip"]);
    expect(await page.locator(".status-line .status-text").textContent()).toBe("Done, 1 clip found.");
    expect(await find.isEnabled()).toBe(true);
  });
});
