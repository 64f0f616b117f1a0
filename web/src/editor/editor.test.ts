import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { testServices, type TestServices } from "../../tests/support/services";
import { ocrTrigger, percentCrop } from "../../tests/support/triggers";
import type { CropFunction } from "../catalogue/types";
import { manualTrigger } from "../run/job";
import type { Clip, FileSource, HlsSource, StoredTrigger } from "../storage/types";
import { createBands } from "./bands";
import { averageColour, patchAround, pixelAt } from "./colour";
import {
  bandPath,
  cropBox,
  cropToPixels,
  grabbedEdges,
  labelFlipped,
  movedBox,
  pannedBox,
  resizedBox,
  type Box,
  type Edges,
} from "./geometry";
import { CATASTROPHIC_WARNING, indicatorText, isCatastrophicPattern, matchState } from "./match";
import { disabledSummary, markPlacement, rowInput, timelineRows, trackDuration } from "./timeline";

const crop = percentCrop;

const trigger = (id: string, extra: Partial<StoredTrigger> = {}): StoredTrigger =>
  ocrTrigger(id, { title: `Title ${id}`, secondsBefore: 5, secondsAfter: 3, ...extra });

let app: TestServices;
beforeEach(() => {
  app = testServices();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

// Loads one configuration of the given triggers, as the library holds it after a load.
function load(...triggers: StoredTrigger[]) {
  app.library.setLoadedConfig({ id: "mine", title: "Mine", custom: true, triggers });
}
const stored = (id: string) => {
  const c = app.library.loadedConfig()!.triggers.find((t) => t.id === id)!.cropFunction!;
  return { x: Number(c.x), y: Number(c.y), width: Number(c.width), height: Number(c.height) };
};
const round = (o: Record<string, number>) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, Math.round(v * 1e6) / 1e6]));

const none: Edges = { left: false, right: false, top: false, bottom: false };
const edges = (...names: (keyof Edges)[]): Edges => ({ ...none, ...Object.fromEntries(names.map((n) => [n, true])) });

describe("crop rectangles through the clamping setters", () => {
  test("dragging a 10 %-wide rectangle to the right edge stops at x = 90", () => {
    load(trigger("t", { cropFunction: crop(50, 20, 10, 10) }));
    // 600 px of a 1000 px wide video: 60 % to the right.
    const start = cropBox(app.library.loadedConfig()!.triggers[0]!.cropFunction!);
    app.editor.setCropBox("t", movedBox(start, (600 / 1000) * 100, 0));
    expect(stored("t")).toEqual({ x: 90, y: 20, width: 10, height: 10 });
  });

  test("resizing a rectangle at x = 80 cannot make it wider than 20", () => {
    load(trigger("t", { cropFunction: crop(80, 20, 10, 10) }));
    const start = cropBox(app.library.loadedConfig()!.triggers[0]!.cropFunction!);
    app.editor.setCropBox("t", resizedBox(start, edges("right"), 50, 0));
    expect(stored("t")).toEqual({ x: 80, y: 20, width: 20, height: 10 });
    // The setter alone clamps a width given straight too.
    app.library.setCrop("t", { width: 35 });
    expect(stored("t").width).toBe(20);
  });

  // Start crop, what the pointer does (dx, dy in percent of the video), stored result.
  test.each<[string, CropFunction, Edges | "move", number, number, { x: number; y: number; width: number; height: number }]>([
    ["move inside the frame", crop(10, 10, 20, 10), "move", 5, 7.5, { x: 15, y: 17.5, width: 20, height: 10 }],
    ["move past the top-left corner", crop(10, 10, 20, 10), "move", -50, -50, { x: 0, y: 0, width: 20, height: 10 }],
    ["move past the bottom", crop(10, 80, 20, 10), "move", 0, 30, { x: 10, y: 90, width: 20, height: 10 }],
    ["grow from the left edge", crop(40, 10, 20, 10), edges("left"), -10, 0, { x: 30, y: 10, width: 30, height: 10 }],
    ["left edge past the frame keeps the right edge", crop(10, 10, 20, 10), edges("left"), -30, 0, { x: 0, y: 10, width: 30, height: 10 }],
    // At the right border the setter clamps x against the old width; the edit order keeps the right edge at 100.
    ["shrink from the left at the right border", crop(80, 10, 20, 10), edges("left"), 10, 0, { x: 90, y: 10, width: 10, height: 10 }],
    ["left edge dragged past the right edge", crop(40, 10, 20, 10), edges("left"), 40, 0, { x: 60, y: 10, width: 0, height: 10 }],
    ["shrink from the top at the bottom border", crop(10, 80, 20, 20), edges("top"), 0, 15, { x: 10, y: 95, width: 20, height: 5 }],
    ["bottom edge past the frame", crop(10, 70, 20, 10), edges("bottom"), 0, 50, { x: 10, y: 70, width: 20, height: 30 }],
    ["corner: right and bottom", crop(10, 10, 20, 10), edges("right", "bottom"), 5, 5, { x: 10, y: 10, width: 25, height: 15 }],
    ["corner: top-left", crop(10, 10, 20, 10), edges("left", "top"), -5, -5, { x: 5, y: 5, width: 25, height: 15 }],
    // Anchored to the bottom: y is the top edge's distance from the bottom; moving down lowers it.
    ["bottom-anchored move down", crop(40, 11.5, 15, 4, { yAnchor: "bottom" }), "move", 0, 5, { x: 40, y: 6.5, width: 15, height: 4 }],
    ["bottom-anchored move off the bottom", crop(40, 11.5, 15, 4, { yAnchor: "bottom" }), "move", 0, 50, { x: 40, y: 4, width: 15, height: 4 }],
    ["bottom-anchored grow from the top", crop(40, 11.5, 15, 4, { yAnchor: "bottom" }), edges("top"), 0, -2, { x: 40, y: 13.5, width: 15, height: 6 }],
  ])("%s", (_, start, how, dx, dy, expected) => {
    load(trigger("t", { cropFunction: start }));
    const box = cropBox(start);
    app.editor.setCropBox("t", how === "move" ? movedBox(box, dx, dy) : resizedBox(box, how, dx, dy));
    expect(round(stored("t"))).toEqual(expected);
  });

  test("decimal-text crops of built-in triggers are read as numbers", () => {
    load(trigger("t", { cropFunction: { ...crop(0, 0, 0, 0), x: "12.5", y: "40", width: "10", height: "5" } }));
    const box = cropBox(app.library.loadedConfig()!.triggers[0]!.cropFunction!);
    expect(box).toEqual({ left: 12.5, top: 40, width: 10, height: 5 });
    app.editor.setCropBox("t", movedBox(box, 1, 1));
    expect(stored("t")).toEqual({ x: 13.5, y: 41, width: 10, height: 5 });
  });

  test("panning the preview moves the crop against the drag at a twentieth of the speed", () => {
    // 100 px to the right over a 200 px preview: 0.5 × 0.05 × 100 = 2.5 % to the left.
    expect(pannedBox({ left: 50, top: 50, width: 10, height: 10 }, 100, -40, 200, 80)).toEqual({ left: 47.5, top: 52.5, width: 10, height: 10 });
    expect(pannedBox({ left: 1, top: 1, width: 10, height: 10 }, 400, 400, 200, 200).left).toBe(0);
  });

  test.each<[string, number, number, Partial<Edges>]>([
    ["middle", 50, 20, {}],
    ["left edge", 4, 20, { left: true }],
    ["just outside the left margin", 5, 20, {}],
    ["right edge", 97, 20, { right: true }],
    ["top edge", 50, 2, { top: true }],
    ["bottom-right corner", 99, 39, { right: true, bottom: true }],
    ["top-left corner", 0, 0, { left: true, top: true }],
  ])("a press at the %s of a 100 × 40 box grabs %j", (_, x, y, expected) => {
    expect(grabbedEdges(x, y, 100, 40)).toEqual({ ...none, ...expected });
  });

  test("in a box narrower than two margins the nearer edge is grabbed", () => {
    expect(grabbedEdges(2, 20, 6, 40)).toEqual({ ...none, left: true });
    expect(grabbedEdges(4, 20, 6, 40)).toEqual({ ...none, right: true });
  });

  test("the label flips inside the box near the top of the frame", () => {
    const box = (top: number): Box => ({ left: 0, top, width: 1, height: 1 });
    expect([labelFlipped(box(0)), labelFlipped(box(4.9)), labelFlipped(box(5)), labelFlipped(box(50))]).toEqual([true, true, false, false]);
    // Anchored to the bottom, y = 97 puts the top at 3 %.
    expect(labelFlipped(cropBox(crop(0, 97, 10, 2, { yAnchor: "bottom" })))).toBe(true);
  });
});

describe("crop in pixels", () => {
  test.each<[string, CropFunction, number, number, Box]>([
    ["10 % × 10 % at (50 %, 50 %) of 1920×1080", crop(50, 50, 10, 10), 1920, 1080, { left: 960, top: 540, width: 192, height: 108 }],
    ["anchored to the bottom", crop(42.86, 11.5, 14.43, 4.35, { yAnchor: "bottom" }), 1280, 720, { left: 548.608, top: 637.2, width: 184.704, height: 31.32 }],
    ["pixel units", { ...crop(10, 20, 30, 40), xUnit: "px", yUnit: "px", widthUnit: "px", heightUnit: "px" }, 1280, 720, { left: 10, top: 20, width: 30, height: 40 }],
  ])("%s", (_, c, W, H, expected) => {
    expect(round({ ...cropToPixels(c, W, H) })).toEqual(expected);
  });
});

describe("bands", () => {
  test("the path is one move and one cubic curve with control points offset by |dy| / 1.2", () => {
    expect(bandPath({ x: 10, y: 20 }, { x: 110, y: 80 })).toBe("M 10 20 C 10 70, 110 30, 110 80");
    // Upwards: the offset is still positive, so the curve loops out below the source.
    expect(bandPath({ x: 0, y: 60 }, { x: 0, y: 0 })).toBe("M 0 60 C 0 110, 0 -50, 0 0");
    expect(bandPath({ x: 5, y: 7 }, { x: 9, y: 7 })).toBe("M 5 7 C 5 7, 9 7, 9 7");
  });

  test("a band has points only while both ends are registered and answer", () => {
    const bands = createBands();
    const offSource = bands.register("t-crop-filter", "source", () => ({ x: 1, y: 2 }));
    expect(bands.points("t-crop-filter")).toBeUndefined();
    expect(bands.ids()).toEqual([]);
    let shown = true;
    const offDest = bands.register("t-crop-filter", "dest", () => (shown ? { x: 3, y: 4 } : undefined));
    expect(bands.points("t-crop-filter")).toEqual([{ x: 1, y: 2 }, { x: 3, y: 4 }]);
    shown = false;
    expect(bands.points("t-crop-filter")).toBeUndefined();
    expect(bands.ids()).toEqual(["t-crop-filter"]);
    offSource();
    expect(bands.ids()).toEqual([]);
    offDest();
    expect(bands.points("t-crop-filter")).toBeUndefined();
  });

  test("removing a replaced end leaves the new registration alone", () => {
    const bands = createBands();
    const offOld = bands.register("b", "source", () => ({ x: 0, y: 0 }));
    bands.register("b", "source", () => ({ x: 5, y: 5 }));
    bands.register("b", "dest", () => ({ x: 9, y: 9 }));
    offOld();
    expect(bands.points("b")).toEqual([{ x: 5, y: 5 }, { x: 9, y: 9 }]);
  });
});

describe("match indicator", () => {
  const t = (regex: string) => trigger("t", { parser: { type: "regex", regex } });
  test.each<[string, string, string | undefined, string]>([
    ["an empty pattern, whatever the text", "", "KILL", "FALSE"],
    ["an empty pattern and empty text", "", "", "FALSE"],
    ["a match, case-insensitive", "kill", "DOUBLE KILL", "TRUE"],
    ["a match on a later line", "^kill$", "ASSIST\nKILL", "TRUE"],
    ["no match", "KILL", "ASSIST", "FALSE"],
    ["no recognition yet", "KILL", undefined, "FALSE"],
    ["a pattern that accepts empty text, on empty text", "x*", "", "TRUE"],
  ])("%s reads %s", (_, regex, text, expected) => {
    expect(indicatorText(matchState(t(regex), text))).toBe(expected);
  });

  test("a malformed pattern reads FALSE and carries the reason for the field", () => {
    const state = matchState(t("KILL("), "KILL(");
    expect(indicatorText(state)).toBe("FALSE");
    expect(state.error).toMatch(/unterminated|missing|\)/i);
    expect(matchState(t("KILL"), "KILL").error).toBeUndefined();
  });
});

describe("patterns that backtrack for seconds", () => {
  test.each<[string, boolean]>([
    ["(A+)+$", true],
    ["(a*)*", true],
    ["(\\w+\\s?)*$", true],
    ["(?:x+y?){2,}", true],
    ["((ab)+c)+", true],
    ["(?<n>[a-z]+)+", true],
    ["([0-9]+,?)+;", true],
    ["A+", false],
    ["(A+)", false],
    ["(A+)?", false],
    ["(AB)+", false],
    ["(A+){2}", false],
    ["(?:kill|assist)+", false],
    ["\\(a+\\)+", false],
    ["[(a+)]+", false],
    ["elimin(ated)?", false],
  ])("%s: %s", (pattern, catastrophic) => {
    expect(isCatastrophicPattern(pattern)).toBe(catastrophic);
  });

  const t = (regex: string) => trigger("t", { parser: { type: "regex", regex } });
  // Forty letters and a mismatch: "(A+)+$" would try 2^40 ways before giving up.
  const hostile = `${"A".repeat(40)}!`;

  test("the worker's verdict on the pattern it tested is shown; the page never runs a flagged pattern", () => {
    expect(matchState(t("(A+)+$"), hostile, { pattern: "(A+)+$", matched: false })).toEqual({
      matches: false,
      warning: CATASTROPHIC_WARNING,
    });
    expect(indicatorText(matchState(t("kill"), "ASSIST", { pattern: "kill", matched: true }))).toBe("TRUE");
    // Edited since the reading: a flagged pattern waits for the worker's next reading.
    expect(matchState(t("(A+)+$"), hostile, { pattern: "A+$", matched: true })).toEqual({
      matches: false,
      warning: CATASTROPHIC_WARNING,
    });
    expect(matchState(t("(A+)+$"), hostile)).toEqual({ matches: false, warning: CATASTROPHIC_WARNING });
    // Any other edited pattern is tried on the text at once.
    expect(matchState(t("assist"), "ASSIST", { pattern: "kill", matched: false })).toEqual({ matches: true });
  });
});

describe("timeline", () => {
  const file = (id: string, path = `/v/${id}.mp4`): FileSource => ({ id, type: "file", path, transcode: false });
  const vod: HlsSource = { id: "tv", type: "hls", origin: "twitch-vod", sourceUrl: "https://twitch/v.m3u8", vod: true, vodId: "1" };
  const live: HlsSource = { id: "tl", type: "hls", origin: "twitch-stream", sourceUrl: "https://twitch/l.m3u8", vod: false };
  const clip = (id: string, triggerId: string, input: FileSource | HlsSource, start: number, end: number): Clip => ({
    id, type: "vod", timeAdded: Number(id.replace(/\D/g, "")) || 0, input, triggerId, start, end,
  });

  test("the Manual Clips row appears once a hand-made clip exists, ahead of the triggers", async () => {
    const a = file("a");
    await app.db.sources.put(a);
    app.sources.mergeState("a", { duration: 100 });
    const triggers = [trigger("kill"), trigger("off", { enabled: false })];
    let model = timelineRows(triggers, await app.db.clips.toArray(), a);
    expect(model.rows.map((r) => r.title)).toEqual(["Title kill"]);

    await app.run.addClipFromDetection(a, manualTrigger, 20);
    model = timelineRows(triggers, await app.db.clips.toArray(), a);
    expect(model.rows.map((r) => [r.title, r.manual])).toEqual([["Manual Clips", true], ["Title kill", false]]);
    expect(model.rows[0]!.marks.map((m) => [m.start, m.end])).toEqual([[15, 25]]);
    expect(model.disabled.map((r) => r.id)).toEqual(["off"]);
  });

  test("rows show only their own trigger's clips on the selected input", () => {
    const a = file("a");
    const sameFile = file("a2", "/v/a.mp4");
    const clips = [
      clip("c1", "kill", a, 1, 2),
      clip("c2", "kill", file("b"), 3, 4),
      clip("c3", "win", a, 5, 6),
      clip("c4", "kill", sameFile, 7, 8),
      clip("c5", "kill", vod, 9, 10),
    ];
    const model = timelineRows([trigger("kill"), trigger("win")], clips, a);
    expect(model.rows.map((r) => [r.id, r.marks.map((m) => m.id)])).toEqual([["kill", ["c1", "c4"]], ["win", ["c3"]]]);
    expect(timelineRows([trigger("kill")], clips, vod).rows[0]!.marks.map((m) => m.id)).toEqual(["c5"]);
    // Nothing selected: no input, no marks.
    expect(timelineRows([trigger("kill")], clips, undefined).rows[0]!.marks).toEqual([]);
  });

  test.each<[string, FileSource | HlsSource | undefined, boolean, string | undefined]>([
    ["a file, enabled row", file("a"), true, "a"],
    ["a file, disabled row", file("a"), false, "a"],
    ["a Twitch VOD, enabled row", vod, true, "tv"],
    ["a Twitch VOD, disabled row", vod, false, undefined],
    ["a live channel", live, true, undefined],
    ["nothing selected", undefined, true, undefined],
  ])("row input for %s", (_, selected, enabled, expected) => {
    expect(rowInput(selected, enabled)?.id).toBe(expected);
  });

  test("marks and the playhead are placed in percent of the input's duration", () => {
    expect(trackDuration(200, 100)).toBe(200);
    expect(trackDuration(undefined, 100)).toBe(100);
    expect(trackDuration(undefined, NaN)).toBe(Infinity);
    expect(markPlacement(50, 75, 200)).toEqual({ left: 25, width: 12.5 });
    expect(markPlacement(50, 75, Infinity)).toEqual({ left: 0, width: 0 });
  });

  test("the disabled section's summary", () => {
    expect([0, 1, 2].map(disabledSummary)).toEqual(["", "1 disabled trigger", "2 disabled triggers"]);
  });
});

describe("colour picker", () => {
  test("a click maps to the frame pixel under it, kept inside the frame", () => {
    expect(pixelAt(160, 90, 320, 180, 1920, 1080)).toEqual({ px: 960, py: 540 });
    expect(pixelAt(320, 180, 320, 180, 1920, 1080)).toEqual({ px: 1919, py: 1079 });
    expect(pixelAt(-3, 0, 320, 180, 1920, 1080)).toEqual({ px: 0, py: 0 });
  });

  test("the patch is 3 × 3 around the pixel, cut at the frame's edges", () => {
    expect(patchAround(10, 10, 100, 50)).toEqual({ x: 9, y: 9, width: 3, height: 3 });
    expect(patchAround(0, 0, 100, 50)).toEqual({ x: 0, y: 0, width: 2, height: 2 });
    expect(patchAround(99, 49, 100, 50)).toEqual({ x: 98, y: 48, width: 2, height: 2 });
  });

  test("the colour is the rounded mean of the patch's red, green and blue, alpha ignored", () => {
    const px = (r: number, g: number, b: number) => [r, g, b, 7];
    const nine = [...Array(8)].flatMap(() => px(255, 255, 255)).concat(px(0, 0, 0));
    expect(averageColour(nine)).toEqual({ r: 227, g: 227, b: 227 });
    expect(averageColour([...px(10, 20, 30), ...px(11, 21, 31)])).toEqual({ r: 11, g: 21, b: 31 });
    expect(() => averageColour([])).toThrow("no pixels");
  });

  test("the picked colour goes to the selected trigger's filter in one edit", async () => {
    load(trigger("t"));
    app.settings.set("selectedTriggerId", "t");
    const data = new Uint8ClampedArray(9 * 4).fill(200);
    const bitmap = { close: vi.fn() } as unknown as ImageBitmap;
    // A frame whose every pixel reads (200, 200, 200) through a stand-in 2D canvas.
    vi.stubGlobal(
      "OffscreenCanvas",
      class {
        getContext() {
          return { drawImage: vi.fn(), getImageData: () => ({ data }) };
        }
      },
    );
    const editor = (await import("./editor")).createEditor({
      settings: app.settings,
      library: app.library,
      readFrame: async () => ({ bitmap, time: 1, width: 64, height: 36 }),
      worker: app.editor.worker,
    });
    expect(await editor.pickColour(10, 10, 64, 36)).toEqual({ r: 200, g: 200, b: 200 });
    expect(app.library.loadedConfig()!.triggers[0]!.filters![0]).toMatchObject({ r: 200, g: 200, b: 200, threshold: 42 });
    expect(bitmap.close).toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});
