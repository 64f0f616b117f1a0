import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { isVp8KeyFrame, readWebm, type WebmFile } from "../support/webm-reader";
import { FAKE_CAPTURE_ARGS, openPage, suiteBrowser } from "../support/browser";

// The page's own capture path in Chromium: its fake screen (a moving picture with a beeping
// audio track) captured by the page, encoded in the encoder worker, written to a file (the
// save picker answers a file of the origin's private file system) and kept in the replay
// window. The files are checked by reading their structure and by FFmpeg decoding them.

const browser = suiteBrowser(FAKE_CAPTURE_ARGS);
let dir: string;
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "zelvane-capture-"));
});
afterAll(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The save picker answers "recording.webm" in the private file system; the replay window
// is 3 s, or "?window=<seconds>".
function pageSetup() {
  localStorage.setItem("replayBufferDuration", new URLSearchParams(location.search).get("window") ?? "3");
  (window as unknown as { showSaveFilePicker: unknown }).showSaveFilePicker = async (options: unknown) => {
    (window as unknown as { __pickerOptions: unknown }).__pickerOptions = options;
    const root = await navigator.storage.getDirectory();
    return root.getFileHandle("recording.webm", { create: true });
  };
}

type State = { live: boolean; recording: boolean; replayBufferOn: boolean; autoclipOn: boolean };
const state = (page: Page) => page.evaluate(() => (window as unknown as { zelvaneCapture: { state(): State } }).zelvaneCapture.state());

const base64 = (page: Page, script: string) => page.evaluate(script) as Promise<string>;
const toBase64 = `(bytes) => { let s = ""; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000)); return btoa(s); }`;
const recordingBytes = async (page: Page) =>
  Buffer.from(
    await base64(page, `(async () => { const root = await navigator.storage.getDirectory(); const f = await (await root.getFileHandle("recording.webm")).getFile(); return (${toBase64})(new Uint8Array(await f.arrayBuffer())); })()`),
    "base64",
  );
const storedClips = (page: Page) =>
  page.evaluate(`new Promise((done, fail) => {
    const open = indexedDB.open("zelvane-db");
    open.onerror = () => fail(open.error);
    open.onsuccess = () => {
      const get = open.result.transaction("clips").objectStore("clips").getAll();
      get.onsuccess = () => done(get.result.map((c) => ({ id: c.id, type: c.type, duration: c.duration, mimeType: c.mimeType, data: (${toBase64})(c.data) })));
      get.onerror = () => fail(get.error);
    };
  })`) as Promise<{ id: string; type: string; duration: number; mimeType?: string; data: string }[]>;

// FFmpeg's view of a file: its streams and its decoded length (every packet decoded).
function probe(name: string, bytes: Uint8Array) {
  const path = join(dir, name);
  writeFileSync(path, bytes);
  const info = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=format_name,duration:stream=codec_name", "-of", "json", path], { encoding: "utf8" }));
  const errors = execFileSync("ffmpeg", ["-v", "error", "-i", path, "-f", "null", "-"], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  return { format: info.format.format_name as string, duration: Number(info.format.duration), codecs: (info.streams as { codec_name: string }[]).map((s) => s.codec_name).sort(), errors };
}

const videoBlocks = (file: WebmFile) => {
  const video = file.tracks.find((t) => t.codecId === "V_VP8")!;
  return file.blocks.filter((b) => b.track === video.number);
};

describe("browser capture path", () => {
  test("a recording is a playable WebM; a replay clip holds about the window and starts with a key frame", { timeout: 90_000 }, async () => {
    const { page, foreignRequests } = await openPage(browser(), "/index.html", pageSetup);
    await page.locator(".inputs-panel button.screen-capture").click();
    const controls = page.locator(".capture-controls");
    await controls.waitFor();
    expect(await controls.locator("button").allTextContents()).toEqual(["Record", "Start Replay Buffer", "Autoclip"]);

    // The replay buffer first, then a recording beside it.
    await controls.getByRole("button", { name: "Start Replay Buffer" }).click();
    await expect.poll(() => state(page).then((s) => s.replayBufferOn)).toBe(true);
    expect(await controls.getByRole("button", { name: "Clip last 3s" }).getAttribute("title")).toBe("Save the last 3 seconds from the Replay Buffer.");
    await controls.getByRole("button", { name: "Record" }).click();
    await expect.poll(() => state(page).then((s) => s.recording)).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { __pickerOptions: unknown }).__pickerOptions)).toEqual({
      suggestedName: "zelvane-recording.webm",
      types: [{ description: "Video File", accept: { "video/webm": [".webm"] } }],
    });
    expect(await controls.locator(".capture-record").textContent()).toBe("Recording Stop");

    await page.waitForTimeout(6000);
    const shots = resolve(import.meta.dirname, "../../../build/screenshots");
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, "browser-capture-recording.png") });
    await controls.getByRole("button", { name: "Clip last 3s" }).click();
    await expect.poll(() => page.getByText("Replay clip saved").count(), { timeout: 15_000 }).toBeGreaterThan(0);

    // Turning the replay buffer off while recording keeps the recording going.
    await controls.getByRole("button", { name: "Replay Buffer On" }).click();
    await page.waitForTimeout(2000);
    expect(await state(page)).toMatchObject({ recording: true, replayBufferOn: false });
    await controls.locator(".capture-record").click();
    await expect.poll(() => state(page).then((s) => s.recording)).toBe(false);

    const clips = await storedClips(page);
    expect(clips).toHaveLength(1);
    const clip = clips[0]!;
    expect(clip).toMatchObject({ type: "replay-buffer", mimeType: undefined });
    const clipBytes = Buffer.from(clip.data, "base64");
    const clipFile = readWebm(clipBytes);
    const clipVideo = videoBlocks(clipFile);
    expect(clipFile.tracks.map((t) => t.codecId).sort()).toEqual(["A_OPUS", "V_VP8"]);
    expect(clipVideo[0]!.timeMs).toBe(0);
    expect(clipVideo[0]!.key && isVp8KeyFrame(clipVideo[0]!.data)).toBe(true);
    // A 3 s window begins at its first key frame no older than 3 s, and key frames come a
    // second apart (plus the wait for the next frame): at most that much shorter.
    const clipSpan = clipVideo.at(-1)!.timeMs / 1000;
    const clipFrameGap = Math.max(...clipVideo.slice(1).map((b, i) => b.timeMs - clipVideo[i]!.timeMs)) / 1000;
    expect(clipSpan).toBeGreaterThanOrEqual(3 - 1 - clipFrameGap - 0.01);
    expect(clipSpan).toBeLessThanOrEqual(3.01);
    expect([2, 3]).toContain(clip.duration);
    const clipProbe = probe("clip.webm", clipBytes);
    expect(clipProbe).toMatchObject({ format: "matroska,webm", codecs: ["opus", "vp8"], errors: "" });
    expect(clipProbe.duration).toBeGreaterThan(1.9);
    expect(clipProbe.duration).toBeLessThan(3.5);

    const recording = await recordingBytes(page);
    const recordingFile = readWebm(recording);
    const recordingVideo = videoBlocks(recordingFile);
    expect(recordingVideo[0]!.timeMs).toBe(0);
    expect(isVp8KeyFrame(recordingVideo[0]!.data)).toBe(true);
    // The forced key frames: no frame later than a second after the last key frame is a
    // delta frame (times in the file are whole milliseconds). The machine's load sets the
    // frame rate, so the rule is checked frame by frame rather than as a rate.
    let lastKey = 0;
    const late: number[] = [];
    for (const b of recordingVideo) {
      if (b.key) lastKey = b.timeMs;
      else if (b.timeMs - lastKey >= 1001) late.push(b.timeMs);
    }
    expect(late).toEqual([]);
    const keys = recordingVideo.filter((b) => b.key).map((b) => b.timeMs);
    expect(keys.length).toBeGreaterThanOrEqual(6);
    const recProbe = probe("recording.webm", recording);
    expect(recProbe).toMatchObject({ format: "matroska,webm", codecs: ["opus", "vp8"], errors: "" });
    // About 8 s were recorded (6 s, the clip, 2 s).
    expect(recProbe.duration).toBeGreaterThan(6);
    expect(recProbe.duration).toBeLessThan(15);
    // The browser itself plays the file it wrote.
    const played = (await page.evaluate(`(async () => {
      const root = await navigator.storage.getDirectory();
      const file = await (await root.getFileHandle("recording.webm")).getFile();
      const video = document.createElement("video");
      video.muted = true;
      video.src = URL.createObjectURL(file);
      await new Promise((done, fail) => { video.oncanplay = done; video.onerror = () => fail(new Error("cannot play: " + video.error?.message)); });
      return { duration: video.duration, width: video.videoWidth, height: video.videoHeight };
    })()`)) as { duration: number; width: number; height: number };
    expect(played.width).toBeGreaterThan(0);
    expect(Math.abs(played.duration - recProbe.duration)).toBeLessThan(0.5);
    console.log(
      `recording: ${recording.length} bytes, ${recProbe.duration.toFixed(2)} s, ${recordingVideo.length} video frames, ${keys.length} key frames;` +
        ` clip: ${clipBytes.length} bytes, ${clipSpan.toFixed(2)} s of video, duration ${clip.duration}`,
    );
    expect(foreignRequests).toEqual([]);
  });

  test("Autoclip starts the replay buffer; an early clip lasts the time elapsed; a burst of matches saves once", { timeout: 60_000 }, async () => {
    const { page } = await openPage(browser(), "/index.html?window=15", pageSetup);
    await page.locator(".inputs-panel button.screen-capture").click();
    const controls = page.locator(".capture-controls");
    await controls.waitFor();
    await controls.getByRole("button", { name: "Autoclip" }).click();
    await expect.poll(() => state(page)).toMatchObject({ replayBufferOn: true, autoclipOn: true });
    const started = Date.now();
    expect(await controls.locator("button").allTextContents()).toEqual(["Record", "Replay Buffer On", "Autoclip Active", "Clip last 15s"]);

    await page.waitForTimeout(3000);
    const api = "(window.zelvaneCapture)";
    const id = (await page.evaluate(`${api}.saveReplayClip()`)) as string;
    const elapsed = (Date.now() - started) / 1000;
    const [early] = await storedClips(page);
    expect(early!.id).toBe(id);
    // The window holds what was encoded since the buffer started (the encoders' start-up,
    // slow on a loaded machine, is not in it).
    const earlyVideo = videoBlocks(readWebm(Buffer.from(early!.data, "base64")));
    const detail = `duration ${early!.duration}, ${elapsed} s elapsed, ${earlyVideo.length} video frames`;
    expect(early!.duration, detail).toBeLessThanOrEqual(Math.round(elapsed + 0.5));
    expect(early!.duration, detail).toBeGreaterThanOrEqual(Math.round(elapsed) - 2);
    expect(earlyVideo[0], detail).toMatchObject({ timeMs: 0, key: true });

    // Three matches a second apart: one save, five seconds after the last.
    for (let i = 0; i < 3; i++) {
      await page.evaluate(`${api}.clipNotification({ triggerId: "t${i % 2}", frameTime: 0 })`);
      await page.waitForTimeout(1000);
    }
    expect(await storedClips(page)).toHaveLength(1);
    await expect.poll(() => page.evaluate(`${api}.state().autoclipSaves.length`), { timeout: 15_000 }).toBe(1);
    await page.waitForTimeout(1000);
    expect(await storedClips(page)).toHaveLength(2);
    expect(await page.evaluate(`${api}.state().autoclipSaves[0].triggerIds`)).toEqual(["t0", "t1"]);
  });

  test("a recording whose capture goes away is finished, not lost", { timeout: 60_000 }, async () => {
    const { page } = await openPage(browser(), "/index.html", pageSetup);
    await page.locator(".inputs-panel button.screen-capture").click();
    const controls = page.locator(".capture-controls");
    await controls.waitFor();
    await controls.getByRole("button", { name: "Record" }).click();
    await expect.poll(() => state(page).then((s) => s.recording)).toBe(true);
    await page.waitForTimeout(3000);
    await page.getByRole("button", { name: "Remove input" }).click();
    await expect.poll(() => state(page).then((s) => s.recording)).toBe(false);
    await expect.poll(() => page.getByText("Recording saved").count(), { timeout: 15_000 }).toBeGreaterThan(0);
    const recording = await recordingBytes(page);
    const info = probe("ended.webm", recording);
    expect(info).toMatchObject({ format: "matroska,webm", codecs: ["opus", "vp8"], errors: "" });
    expect(info.duration).toBeGreaterThan(2);
  });
});
