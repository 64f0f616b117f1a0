import { createRoot } from "solid-js";
import { describe, expect, test, vi } from "vitest";
import type { Logger } from "../log";
import { SETTING_DEFAULTS } from "../storage/settings";
import type { Clip, FileSource, HlsSource, SourceState, VodClip } from "../storage/types";
import { createExport, progressText, type ExportDeps, type Invoke } from "./export";
import { clipsToExport, mergeClips } from "./merge";
import { concatList, fileFilters, formatHms, montageFileName, replayClipName, requireInputPath, separateClipName, shortsClipName } from "./names";
import { draggedCrop, shortsFrame } from "./shortsFrame";
import { trimLimits, trimmed } from "./trim";

const fileA: FileSource = { id: "A", type: "file", path: "/videos/match.mp4", transcode: false };
const fileB: FileSource = { id: "B", type: "file", path: "/other/match.mp4", transcode: false };
const hls: HlsSource = { id: "H", type: "hls", origin: "twitch-vod", sourceUrl: "https://twitch.tv/videos/1", vod: true, vodId: "1" };
let added = 0;
const vod = (input: FileSource | HlsSource, start: number, end: number, id = `c${++added}`, triggerId = "kill"): VodClip => ({
  id, type: "vod", timeAdded: ++added, input, triggerId, start, end,
});
const ranges = (clips: VodClip[]) => clips.map((c) => [c.input.id, c.start, c.end]);

describe("mergeClips", () => {
  test.each([
    ["10-20 and 24-30 within 5 s", [[10, 20], [24, 30]], 5, [[10, 30]]],
    ["10-20 and 24-30 with a 3 s window", [[10, 20], [24, 30]], 3, [[10, 20], [24, 30]]],
    ["a clip inside another", [[10, 30], [12, 14]], 0, [[10, 30]]],
    ["touching at the window's edge", [[0, 5], [10, 12]], 5, [[0, 12]]],
    ["sorted by start whatever the list order", [[40, 50], [0, 10], [12, 20]], 5, [[0, 20], [40, 50]]],
  ])("%s", (_, list, window, expected) => {
    const merged = mergeClips(list.map(([s, e]) => vod(fileA, s!, e!)), window as number);
    expect(merged.map((c) => [c.start, c.end])).toEqual(expected);
  });

  test("inputs keep the order they first occur in; the first clip of a run keeps its id and trigger", () => {
    const a1 = vod(fileA, 50, 60, "a1", "kill");
    const b1 = vod(fileB, 5, 10, "b1");
    const a2 = vod(fileA, 10, 20, "a2", "ace");
    const a3 = vod(fileA, 22, 30, "a3", "kill");
    const merged = mergeClips([a1, b1, a2, a3], 5);
    expect(ranges(merged)).toEqual([["A", 10, 30], ["A", 50, 60], ["B", 5, 10]]);
    expect(merged.map((c) => [c.id, c.triggerId])).toEqual([["a2", "ace"], ["a1", "kill"], ["b1", "kill"]]);
    expect([a2.end, a3.end]).toEqual([20, 30]); // the stored clips are untouched
  });

  test("combining off exports every vod clip as it is; replay-buffer clips never", () => {
    const replay: Clip = { id: "r", type: "replay-buffer", timeAdded: 0, data: new Uint8Array(), duration: 4 };
    const list: Clip[] = [vod(fileA, 10, 20), replay, vod(fileA, 24, 30)];
    expect(clipsToExport(list, false, 5).map((c) => [c.start, c.end])).toEqual([[10, 20], [24, 30]]);
    expect(clipsToExport(list, true, 5).map((c) => [c.start, c.end])).toEqual([[10, 30]]);
  });
});

describe("names", () => {
  test.each([
    [0, "00:00:00"], [59.4, "00:00:59"], [59.6, "00:00:60"], [61, "00:01:01"], [3599, "00:59:59"], [3600, "01:00:00"],
    [360000 + 62.2, "100:01:02"],
  ])("%s s reads %s", (t, text) => expect(formatHms(t)).toBe(text));

  test("clip file names", () => {
    expect(separateClipName("/videos/match.mp4", 2, "mp4")).toBe("match-clip-2.mp4");
    expect(separateClipName("/videos/my.game.mkv", 1, "mkv")).toBe("my.game-clip-1.mkv");
    expect(separateClipName("https://cdn.example/vod/index-dvr.m3u8?sig=1", 1, "ts")).toBe("index-dvr-clip-1.ts");
    expect(montageFileName(new Date(2026, 11, 3, 9, 5, 7), "mkv")).toBe("zelvane-montage-2026-12-03-09-05-07.mkv");
    expect(replayClipName("AbCdEfGhIjKlMnOpQrStU")).toBe("zelvane-replay-buffer-clip-AbCdEfGh.webm");
  });

  test("the concat list quotes every path and escapes quotes in it", () => {
    expect(concatList(["/c/a.mp4", "/c/it's here.mp4"])).toBe("file '/c/a.mp4'\nfile '/c/it'\\''s here.mp4'");
  });

  test("file filters and input paths by input kind", () => {
    expect(fileFilters(hls)).toEqual([{ name: "MPEG-TS", extensions: ["ts"] }]);
    expect(fileFilters(fileA).map((f) => f.name)).toEqual(["MP4", "TS", "MKV", "WEBM", "M3U8", "FLV", "3GP", "MOV", "AVI", "WMV", "Other"]);
    expect(fileFilters(fileA)[0]).toEqual({ name: "MP4", extensions: ["mp4"] });
    expect(requireInputPath(fileA, undefined)).toBe("/videos/match.mp4");
    expect(() => requireInputPath(hls, undefined)).toThrow("no state for HLS source");
    expect(() => requireInputPath(hls, { playlistSources: [] })).toThrow("no playlists for HLS source");
    expect(requireInputPath(hls, { playlistSources: [{ quality: "1080p", resolution: "", url: "https://x/1.m3u8" }] })).toBe("https://x/1.m3u8");
    expect(() => requireInputPath({ id: "s", type: "screen-capture", videoSettings: {} }, undefined)).toThrow("Unhandled case: screen-capture");
  });
});

describe("trim", () => {
  test.each([
    ["start at 0", { start: 0, end: 10 }, 60, { startMinus: false, startPlus: true, endMinus: true, endPlus: true }],
    ["empty range", { start: 5, end: 5 }, 60, { startMinus: true, startPlus: false, endMinus: false, endPlus: true }],
    ["end at the known duration", { start: 50, end: 60 }, 60, { startMinus: true, startPlus: true, endMinus: true, endPlus: false }],
    ["duration unknown", { start: 50, end: 60 }, undefined, { startMinus: true, startPlus: true, endMinus: true, endPlus: true }],
  ])("limits: %s", (_, clip, duration, limits) => expect(trimLimits(clip, duration)).toEqual(limits));

  test.each([
    [{ start: 10, end: 20 }, "start", -1, 60, { start: 9, end: 20 }],
    [{ start: 10, end: 20 }, "end", 1, 60, { start: 10, end: 21 }],
    [{ start: 0.5, end: 20 }, "start", -1, 60, { start: 0, end: 20 }],
    [{ start: 19.5, end: 20 }, "start", 1, 60, { start: 20, end: 20 }],
    [{ start: 10, end: 59.5 }, "end", 1, 60, { start: 10, end: 60 }],
    [{ start: 10, end: 60 }, "end", 1, 60, undefined],
    [{ start: 0, end: 10 }, "start", -1, 60, undefined],
  ] as const)("%o %s %d", (clip, edge, delta, duration, expected) => expect(trimmed(clip, edge, delta, duration)).toEqual(expected));
});

// ---- export over a recorded bridge ----

const quiet: Logger = { info: () => {}, warn: () => {}, error: () => {}, success: () => {} };

interface Call {
  name: string;
  args: Record<string, unknown>;
}

function harness(
  clips: Clip[],
  options: {
    settings?: Partial<typeof SETTING_DEFAULTS>;
    existing?: string[];
    failClip?: (args: Record<string, unknown>) => string | undefined;
    states?: Record<string, SourceState>;
    dialog?: unknown;
    // Runs while a "shorts" call is under way (before it answers).
    duringShorts?: (args: Record<string, unknown>) => Promise<void>;
  } = {},
) {
  const cancelled = new Set<string>();
  const calls: Call[] = [];
  const files = new Set(options.existing ?? ["/out", "/out/"]);
  const progress: unknown[] = [];
  const warnings: string[] = [];
  // The native side's rule: a taken name is never replaced, the next free one is written.
  const publish = (wanted: string, numbered: boolean) => {
    const dot = wanted.lastIndexOf(".");
    const [stem, ext] = dot > wanted.lastIndexOf("/") ? [wanted.slice(0, dot), wanted.slice(dot)] : [wanted, ""];
    const own = numbered ? /^(.*-)(\d+)$/.exec(stem) : null;
    let path = wanted;
    for (let k = 1; files.has(path); k++) path = own ? `${own[1]}${Number(own[2]) + k}${ext}` : `${stem}-${k + 1}${ext}`;
    files.add(path);
    return path;
  };
  const invoke = vi.fn(async (name: string, args: Record<string, unknown>) => {
    calls.push({ name, args });
    switch (name) {
      case "shell.fs.exists":
        return files.has(args.path as string);
      case "shell.path.appCacheDir":
        return "/cache";
      case "shell.fs.readDir":
        return [...files].filter((f) => f.startsWith("/cache/temp-clips/")).map((path) => ({ name: path, path, isDirectory: false }));
      case "shell.fs.remove":
        files.delete(args.path as string);
        return null;
      case "shell.fs.writeTextFile":
        files.add(args.path as string);
        return null;
      case "shell.dialog.open":
      case "shell.dialog.save":
        return options.dialog ?? null;
      case "clip": {
        progress.push({ ...exporter.progress()! });
        const error = options.failClip?.(args);
        if (error) throw new Error(error);
        return publish(args.outputPath as string, args.numbered === true);
      }
      case "shorts": {
        exporter.onShortsProgress({ exportId: "someone else's", fraction: 0.9 });
        exporter.onShortsProgress({ exportId: args.exportId as string, fraction: 0.25 });
        progress.push({ ...exporter.progress()! });
        await options.duringShorts?.(args);
        if (cancelled.has(args.exportId as string)) throw new Error(`Export cancelled: ${String(args.outputPath)} was not written`);
        exporter.onShortsProgress({ exportId: args.exportId as string, fraction: 1 });
        return publish(args.outputPath as string, args.numbered === true);
      }
      case "cancel_export":
        cancelled.add(args.exportId as string);
        return true;
      case "concat":
        return publish(args.outputPath as string, false);
      case "write_timeline":
        return publish(args.outputPath as string, false);
      default:
        return null;
    }
  });
  const settings = { ...SETTING_DEFAULTS, ...options.settings };
  const deps: ExportDeps = {
    invoke: invoke as unknown as Invoke,
    clips: () => clips,
    setting: (key) => settings[key],
    sourceState: (id) => options.states?.[id],
    insideShell: () => true,
    showDesktopOnly: vi.fn(),
    download: vi.fn(),
    log: { ...quiet, warn: (m: unknown) => void warnings.push(String(m)), info: (m: unknown) => void warnings.push(String(m)) },
    saveLog: quiet,
    now: () => new Date(2026, 0, 2, 3, 4, 5),
    triggerTitle: (id) => ({ kill: "Kill feed", ace: "Ace" })[id],
  };
  const exporter = createRoot(() => createExport(deps));
  const cuts = () => calls.filter((c) => c.name === "clip").map((c) => c.args);
  return { exporter, calls, cuts, files, progress, warnings, deps };
}

describe("export", () => {
  test("separate clips: merged, numbered per export, streams written as .ts", async () => {
    const state = { playlistSources: [{ quality: "720p", resolution: "", url: "https://cdn/v/index.m3u8" }] };
    const h = harness([vod(fileA, 10, 20), vod(fileA, 24, 30), vod(hls, 100, 110), vod(fileB, 1, 2)], { states: { H: state } });
    await h.exporter.exportClips("/out");
    expect(h.cuts()).toEqual([
      { inputPath: "/videos/match.mp4", start: 10, end: 30, outputPath: "/out/match-clip-1.mp4", numbered: true },
      { inputPath: "https://cdn/v/index.m3u8", start: 100, end: 110, outputPath: "/out/index-clip-2.ts", numbered: true },
      { inputPath: "/other/match.mp4", start: 1, end: 2, outputPath: "/out/match-clip-3.mp4", numbered: true },
    ]);
    expect(h.progress.map((p) => (p as { curIndex: number }).curIndex)).toEqual([0, 1, 2]);
    expect(h.exporter.progress()).toEqual({ curIndex: 3, total: 3, curProgress: 0, done: true });
    expect(h.exporter.failure()).toBeUndefined();
  });

  test("separate clips never overwrite: the page asks once a clip and counts on from the name written", async () => {
    const h = harness([vod(fileA, 10, 20), vod(fileA, 40, 50)], { existing: ["/out", "/out/match-clip-1.mp4", "/out/match-clip-3.mp4"] });
    await h.exporter.saveSeparateClips("/out");
    // One bridge call a clip: the name is taken natively when the clip is written.
    expect(h.calls.filter((c) => c.name !== "shell.fs.exists").map((c) => c.name)).toEqual(["clip", "clip"]);
    expect(h.cuts().map((c) => c.outputPath)).toEqual(["/out/match-clip-1.mp4", "/out/match-clip-3.mp4"]);
    expect([...h.files].filter((f) => f.startsWith("/out/")).sort()).toEqual(["/out/match-clip-1.mp4", "/out/match-clip-2.mp4", "/out/match-clip-3.mp4", "/out/match-clip-4.mp4"]);
    expect(h.warnings).toContain("/out/match-clip-1.mp4 exists already, writing match-clip-2.mp4 instead");
  });

  test("a clip without an input path is skipped without advancing", async () => {
    const h = harness([vod(hls, 1, 2), vod(fileA, 10, 20)]);
    await h.exporter.saveSeparateClips("/out");
    expect(h.warnings).toContain("No input path for clip");
    expect(h.cuts().map((c) => c.outputPath)).toEqual(["/out/match-clip-1.mp4"]);
    expect(h.exporter.progress()).toEqual({ curIndex: 1, total: 2, curProgress: 0, done: true });
  });

  test("a failing clip stops at that item, keeps the reason and allows a new export", async () => {
    let fail = true;
    const h = harness([vod(fileA, 10, 20), vod(fileA, 40, 50), vod(fileA, 70, 80)], {
      failClip: (a) => (fail && a.start === 40 ? "FFmpeg could not write /out/match-clip-2.mp4: No space left on device" : undefined),
    });
    await expect(h.exporter.saveSeparateClips("/out")).rejects.toThrow("No space left on device");
    expect(h.exporter.progress()).toEqual({ curIndex: 1, total: 3, curProgress: 0, done: false });
    expect(h.exporter.failure()).toMatch(/match-clip-2\.mp4/);
    expect(h.exporter.running()).toBe(false);
    fail = false;
    await h.exporter.saveSeparateClips("/out");
    expect(h.exporter.progress()?.done).toBe(true);
    expect(h.exporter.failure()).toBeUndefined();
  });

  test("a missing export folder is named and nothing is cut", async () => {
    const h = harness([vod(fileA, 10, 20)], { existing: [] });
    await expect(h.exporter.exportClips("/gone")).rejects.toThrow("The export folder /gone does not exist");
    expect(h.cuts()).toEqual([]);
    expect(h.exporter.progress()?.done).toBe(false);
  });

  test("montage: parts in the scratch folder, an escaped list, the bar one short of full", async () => {
    const h = harness([vod(fileA, 10, 20, "id1"), vod(fileB, 40, 50, "it's")], { existing: ["/out", "/cache/temp-clips/old.mp4"] });
    await h.exporter.saveMontage("/out/m.mkv");
    expect(h.cuts().map((c) => c.outputPath)).toEqual(["/cache/temp-clips/id1.mkv", "/cache/temp-clips/it's.mkv"]);
    expect(h.progress).toEqual([
      { curIndex: 0, total: 3, curProgress: 0, done: false },
      { curIndex: 1, total: 3, curProgress: 0, done: false },
    ]);
    const write = h.calls.find((c) => c.name === "shell.fs.writeTextFile")!.args;
    expect(write).toEqual({ path: "/cache/temp-clips/concat.txt", contents: "file '/cache/temp-clips/id1.mkv'\nfile '/cache/temp-clips/it'\\''s.mkv'" });
    expect(h.calls.find((c) => c.name === "concat")!.args).toEqual({ filesListPath: "/cache/temp-clips/concat.txt", outputPath: "/out/m.mkv" });
    expect(h.exporter.progress()).toEqual({ curIndex: 2, total: 3, curProgress: 0, done: true });
    // The scratch folder is emptied before and after.
    expect([...h.files].filter((f) => f.startsWith("/cache/"))).toEqual([]);
  });

  test("montage: a failing part is skipped, the rest is joined, and the shortfall is reported", async () => {
    const h = harness([vod(fileA, 10, 20, "p1"), vod(fileA, 40, 50, "p2")], { failClip: (a) => (a.start === 10 ? "range past the end" : undefined) });
    await expect(h.exporter.saveMontage("/out/m.mp4")).rejects.toThrow("/out/m.mp4 was written without 1 clip: range past the end");
    expect(h.calls.find((c) => c.name === "shell.fs.writeTextFile")!.args.contents).toBe("file '/cache/temp-clips/p2.mp4'");
    expect(h.exporter.progress()?.done).toBe(true);
  });

  test("automatic montage export into a folder names the file after the time and the first clip's container", async () => {
    const h = harness([vod(fileA, 10, 20)], { settings: { saveMode: "single-montage" }, existing: ["/out", "/out/zelvane-montage-2026-01-02-03-04-05.mp4"] });
    await h.exporter.exportClips("/out");
    expect(h.calls.find((c) => c.name === "concat")!.args.outputPath).toBe("/out/zelvane-montage-2026-01-02-03-04-05.mp4");
    expect(h.files.has("/out/zelvane-montage-2026-01-02-03-04-05-2.mp4")).toBe(true);
    expect(h.warnings).toContain("Finished writing /out/zelvane-montage-2026-01-02-03-04-05-2.mp4");
  });

  test("dialogs: titles, filters, cancel", async () => {
    const h = harness([vod(fileA, 10, 20)], { settings: { folder: "/out" } });
    await h.exporter.exportClips();
    await h.exporter.saveMontage();
    await h.exporter.saveClip(vod(fileA, 1, 2));
    expect(h.calls.filter((c) => c.name.startsWith("shell.dialog")).map((c) => [c.name, c.args.title, c.args.defaultPath])).toEqual([
      ["shell.dialog.open", "Choose folder to save 1 clip", "/out"],
      ["shell.dialog.save", "Save Zelvane Montage", "/out/zelvane-montage-2026-01-02-03-04-05.mp4"],
      ["shell.dialog.save", "Save Zelvane Clip", "/out"],
    ]);
    expect(h.cuts()).toEqual([]);
    expect(h.exporter.progress()).toBeUndefined();
  });

  test("save modes", async () => {
    const single = harness([vod(fileA, 1, 2)], { settings: { saveMode: "single-clip" } });
    await expect(single.exporter.exportClips("/out")).rejects.toThrow("not implemented ❌");
    const odd = harness([vod(fileA, 1, 2)], { settings: { saveMode: "weird" as never } });
    await expect(odd.exporter.exportClips("/out")).rejects.toThrow("Unhandled case: weird");
    const browser = harness([vod(fileA, 1, 2)]);
    browser.deps.insideShell = () => false;
    const outside = createRoot(() => createExport(browser.deps));
    await outside.exportClips("/out");
    expect(browser.deps.showDesktopOnly).toHaveBeenCalledOnce();
    expect(browser.cuts()).toEqual([]);
  });

  test("progress text: the item being saved counted from 1, staying on the last once all are done", () => {
    const cases: [curIndex: number, total: number, text: string][] = [
      [0, 1, "Saving clip 1 of 1"],
      [0, 3, "Saving clip 1 of 3"],
      [1, 3, "Saving clip 2 of 3"],
      [2, 3, "Saving clip 3 of 3"],
      [3, 3, "Saving clip 3 of 3"],
    ];
    for (const [curIndex, total, text] of cases) expect([curIndex, total, progressText({ curIndex, total })]).toEqual([curIndex, total, text]);
  });

  test("a replay-buffer clip downloads its own bytes", async () => {
    const h = harness([]);
    await h.exporter.downloadReplayClip({ id: "AbCdEfGhXYZ", type: "replay-buffer", timeAdded: 0, data: new Uint8Array([1, 2]), duration: 2 });
    const [blob, name] = (h.deps.download as ReturnType<typeof vi.fn>).mock.calls[0]!;
    expect(name).toBe("zelvane-replay-buffer-clip-AbCdEfGh.webm");
    expect((blob as Blob).type).toBe("video/webm");
    await expect(h.exporter.downloadReplayClip({ id: "x", type: "replay-buffer", timeAdded: 0, duration: 2 } as never)).rejects.toThrow("no clip data");
  });
});

describe("shorts export", () => {
  const shorts = (h: ReturnType<typeof harness>) => h.calls.filter((c) => c.name === "shorts").map((c) => ({ ...c.args, exportId: typeof c.args.exportId }));

  test("every clip as a numbered short with the remembered framing, its own crop and the chosen caption", async () => {
    const read = { ...vod(fileA, 10, 20, "r1", "kill"), text: "ELIMINATED  Foe", cropX: 0.2 };
    const h = harness([read, vod(fileB, 40, 50, "r2", "ace"), vod(fileA, 70, 75, "r3", "other")], {
      settings: { saveMode: "shorts", shortsFraming: "fit", shortsCaption: "text" },
      existing: ["/out", "/out/match-short-2.mp4"],
    });
    await h.exporter.exportClips("/out");
    expect(shorts(h)).toEqual([
      { inputPath: "/videos/match.mp4", start: 10, end: 20, outputPath: "/out/match-short-1.mp4", framing: "fit", numbered: true, exportId: "string", cropX: 0.2, caption: "ELIMINATED  Foe" },
      // Clips of an input together (as every export orders them); a name taken meanwhile
      // makes the next short count on from the one written.
      { inputPath: "/videos/match.mp4", start: 70, end: 75, outputPath: "/out/match-short-2.mp4", framing: "fit", numbered: true, exportId: "string" },
      { inputPath: "/other/match.mp4", start: 40, end: 50, outputPath: "/out/match-short-4.mp4", framing: "fit", numbered: true, exportId: "string" },
    ]);
    // Each call has an id of its own; progress of another id is ignored, and the share
    // of the clip is shown until the clip is done.
    expect(new Set(h.calls.filter((c) => c.name === "shorts").map((c) => c.args.exportId)).size).toBe(3);
    expect(h.progress).toEqual([0, 1, 2].map((curIndex) => ({ curIndex, total: 3, curProgress: 0.25, done: false })));
    expect(h.exporter.progress()).toEqual({ curIndex: 3, total: 3, curProgress: 0, done: true });
  });

  test.each([
    ["none", [undefined, undefined]],
    ["trigger", ["Kill feed", undefined]],
    ["text", ["ELIMINATED", undefined]],
  ] as const)("caption %s", async (kind, captions) => {
    const h = harness([{ ...vod(fileA, 1, 2, "t1", "kill"), text: "ELIMINATED" }, vod(fileA, 5, 6, "t2", "unknown")], {
      settings: { saveMode: "shorts", shortsCaption: kind, combineClips: false },
    });
    await h.exporter.saveShorts("/out");
    expect(h.calls.filter((c) => c.name === "shorts").map((c) => c.args.caption)).toEqual(captions);
    expect(h.calls.filter((c) => c.name === "shorts").map((c) => c.args.framing)).toEqual(["fill", "fill"]);
  });

  test("cancel ends the short being written and starts no other", async () => {
    const h: ReturnType<typeof harness> = harness([vod(fileA, 1, 2), vod(fileA, 5, 6), vod(fileA, 9, 10)], {
      settings: { saveMode: "shorts", combineClips: false },
      duringShorts: async (args) => {
        if (args.start === 5) await h.exporter.cancel();
      },
    });
    await expect(h.exporter.exportClips("/out")).rejects.toThrow("Export cancelled");
    expect(h.calls.filter((c) => c.name === "shorts").map((c) => c.args.start)).toEqual([1, 5]);
    const running = h.calls.filter((c) => c.name === "shorts")[1]!.args.exportId;
    expect(h.calls.filter((c) => c.name === "cancel_export").map((c) => c.args)).toEqual([{ exportId: running }]);
    expect(h.exporter.cancelled()).toBe(true);
    expect(h.exporter.running()).toBe(false);
    expect(h.exporter.progress()).toMatchObject({ curIndex: 1, done: false });
    // The next export starts afresh.
    await h.exporter.saveSeparateClips("/out");
    expect(h.exporter.cancelled()).toBe(false);
    expect(h.exporter.progress()?.done).toBe(true);
  });

  test("names and progress text", () => {
    expect(shortsClipName("/videos/match.mp4", 3)).toBe("match-short-3.mp4");
    expect(shortsClipName("https://cdn.example/vod/index-dvr.m3u8?sig=1", 1)).toBe("index-dvr-short-1.mp4");
    expect(shortsClipName("/v/clip-2.mkv", 1)).toBe("clip-2-short-1.mp4");
    expect(progressText({ curIndex: 1, total: 3, curProgress: 0.426 })).toBe("Saving clip 2 of 3 (42%)");
    expect(progressText({ curIndex: 3, total: 3, curProgress: 0.5 })).toBe("Saving clip 3 of 3");
    expect(progressText({ curIndex: 0, total: 2 })).toBe("Saving clip 1 of 2");
  });

  test.each([
    ["16:9 centred", 16 / 9, undefined, { left: 34.1796875, width: 31.640625 }],
    ["16:9 at the left edge", 16 / 9, 0, { left: 0, width: 31.640625 }],
    ["16:9 at the right edge", 16 / 9, 1, { left: 68.359375, width: 31.640625 }],
    ["out of range reads as an edge", 16 / 9, 7, { left: 68.359375, width: 31.640625 }],
    ["already vertical: nothing to choose", 9 / 16, 0.3, undefined],
    ["taller than 9:16", 0.5, 0.3, undefined],
  ])("the crop's frame over the player: %s", (_, ratio, cropX, frame) => {
    const f = shortsFrame(ratio, cropX);
    if (!frame) expect(f).toBeUndefined();
    else {
      expect(f!.left).toBeCloseTo(frame.left, 6);
      expect(f!.width).toBeCloseTo(frame.width, 6);
    }
  });

  test("dragging moves the crop by the pointer's travel and stops at the edges", () => {
    const travel = 1 - 0.31640625; // of the picture's width, at 16:9
    expect(draggedCrop(0.5, travel / 4, 16 / 9)).toBeCloseTo(0.75, 9);
    expect(draggedCrop(undefined, -travel / 2, 16 / 9)).toBeCloseTo(0, 9);
    expect(draggedCrop(0.5, 5, 16 / 9)).toBe(1);
    expect(draggedCrop(0.5, -5, 16 / 9)).toBe(0);
    expect(draggedCrop(0.2, 0.3, 9 / 16)).toBe(0.2);
  });
});

describe("timeline export", () => {
  test("the native side writes it; the merged clips are sent with the seconds before of their trigger", async () => {
    const h = harness([vod(fileA, 10, 20, "t1", "kill"), vod(fileA, 22, 30, "t2", "kill"), vod(fileB, 1, 2, "t3", "other")]);
    h.deps.secondsBefore = (id) => (id === "kill" ? 5 : undefined);
    const exporter = createRoot(() => createExport(h.deps));
    expect(await exporter.exportTimeline("/out/cut.EDL")).toBe("/out/cut.EDL");
    expect(h.calls.find((c) => c.name === "write_timeline")!.args).toEqual({
      outputPath: "/out/cut.EDL",
      clips: [
        { inputPath: "/videos/match.mp4", start: 10, end: 30, triggerId: "kill", secondsBefore: 5 },
        { inputPath: "/other/match.mp4", start: 1, end: 2, triggerId: "other" },
      ],
    });
    await expect(exporter.exportTimeline("/out/cut.xml")).rejects.toThrow("Unknown timeline format of /out/cut.xml: use .otio, .fcpxml or .edl");
  });

  test("automatic export: a timeline into the folder as the setting asks, never replacing a file; clips otherwise", async () => {
    const h = harness([vod(fileA, 10, 20)], {
      settings: { autoExportKind: "fcpxml" },
      existing: ["/out", "/out/zelvane-timeline-2026-01-02-03-04-05.fcpxml"],
    });
    await h.exporter.exportAutomatic("/out");
    expect(h.calls.find((c) => c.name === "write_timeline")!.args.outputPath).toBe("/out/zelvane-timeline-2026-01-02-03-04-05.fcpxml");
    expect(h.exporter.lastTimeline()).toBe("/out/zelvane-timeline-2026-01-02-03-04-05-2.fcpxml");
    expect(h.cuts()).toEqual([]);

    const missing = harness([vod(fileA, 10, 20)], { settings: { autoExportKind: "edl" }, existing: [] });
    await expect(missing.exporter.exportAutomatic("/gone")).rejects.toThrow("The export folder /gone does not exist");
    await missing.exporter.whenIdle();
    expect(missing.exporter.failure()).toBe("The export folder /gone does not exist");

    const clips = harness([vod(fileA, 10, 20)]);
    await clips.exporter.exportAutomatic("/out");
    expect(clips.cuts().map((c) => c.outputPath)).toEqual(["/out/match-clip-1.mp4"]);
    expect(clips.exporter.lastTimeline()).toBeUndefined();
  });
});
