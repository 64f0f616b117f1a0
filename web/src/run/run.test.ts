import { createRoot } from "solid-js";
import { createStore } from "solid-js/store";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { captureConsole } from "../../tests/support/console";
import { ocrTrigger, percentCrop } from "../../tests/support/triggers";
import type { LoadedConfig } from "../library/library";
import { createClipStore, type ClipTable } from "../storage/clips";
import type { Clip, Source, SourceState, StoredSource, StoredTrigger, VodClip } from "../storage/types";
import { clipWindow, placeClip } from "./clips";
import { buildJobConfig, cropPercent, manualTrigger, matchesTrigger } from "./job";
import { createRun, type RunDeps } from "./run";
import { fileStatus, nextStepHint, rowView, statusText } from "./status";

let logs: string[];
beforeEach(() => {
  logs = captureConsole();
});
afterEach(() => vi.restoreAllMocks());

const file = (id: string, path = `/v/${id}.mp4`): StoredSource => ({ id, type: "file", path, transcode: false });

const trigger = (id: string, fields: Partial<StoredTrigger> = {}): StoredTrigger =>
  ocrTrigger(id, { configId: "test", secondsBefore: 5, secondsAfter: 5, cropFunction: percentCrop(10, 20, 30, 5), ...fields });

describe("clip arithmetic", () => {
  const vod = (id: string, start: number, end: number, fields: Partial<VodClip> = {}): VodClip => ({
    id,
    type: "vod",
    timeAdded: 0,
    input: file("a"),
    triggerId: "kill",
    start,
    end,
    ...fields,
  });

  test("consecutive detections grow one clip; a later one starts another", () => {
    let clips: Clip[] = [];
    const detect = (t: number, i: number) => {
      const w = clipWindow(t, 5, 5);
      const stored = placeClip(clips, vod(`c${i}`, w.start, w.end, { timeAdded: i }));
      if (stored) clips = [...clips.filter((c) => c.id !== stored.id), stored].sort((a, b) => a.timeAdded - b.timeAdded);
    };
    [100, 103, 120].forEach(detect);
    expect(clips.map((c) => c.type === "vod" && [c.id, c.start, c.end])).toEqual([
      ["c0", 95, 108],
      ["c2", 115, 125],
    ]);
  });

  test.each([
    ["a detection near the start starts at 0", clipWindow(2, 7.5, 2.5), { start: 0, end: 4.5 }],
    ["a detection near the end stops at the duration", clipWindow(29.5, 5, 3, 30), { start: 24.5, end: 30 }],
    ["an unknown duration does not clamp", clipWindow(29.5, 5, 3), { start: 24.5, end: 32.5 }],
  ])("%s", (_, got, expected) => expect(got).toEqual(expected));

  test.each([
    ["another trigger", { triggerId: "death" }, true],
    ["another file", { input: file("b") }, true],
    ["the same path under another id", { input: file("other-id", "/v/a.mp4") }, false],
    ["a replay-buffer clip", { type: "replay-buffer" } as unknown as Partial<VodClip>, true],
  ])("an overlapping clip of %s is widened: %s", (_, fields, separate) => {
    const existing = vod("e", 10, 20, fields);
    const stored = placeClip([existing], vod("n", 15, 25));
    expect(stored?.id).toBe(separate ? "n" : "e");
  });

  test("a detection inside an existing clip stores nothing", () => {
    expect(placeClip([vod("e", 10, 30)], vod("n", 15, 25))).toBeUndefined();
  });

  // The robust mark stays only while every detection of the clip was a robust reading's.
  test.each([
    ["robust into robust, widening", { robust: true }, { robust: true }, 10, 25, true],
    ["plain into robust, widening", { robust: true }, {}, 10, 25, false],
    ["plain into robust, inside", { robust: true }, {}, 12, 18, false],
    ["robust into plain, widening", {}, { robust: true }, 10, 25, false],
    ["robust into robust, inside", { robust: true }, { robust: true }, 12, 18, undefined],
    ["robust into plain, inside", {}, { robust: true }, 12, 18, undefined],
  ] as const)("%s", (_, existing, fresh, start, end, marked) => {
    const stored = placeClip([vod("e", 10, 20, existing)], vod("n", start, end, fresh));
    if (marked === undefined) expect(stored).toBeUndefined();
    else expect(stored && [stored.id, stored.start, stored.end, stored.robust ?? false]).toEqual(["e", Math.min(10, start), Math.max(20, end), marked]);
  });
});

describe("job description", () => {
  test.each([
    ["top-left", { x: 10, y: 20, xAnchor: "left", yAnchor: "top" }, [10, 20]],
    ["bottom", { x: 42.8646, y: 11.5, xAnchor: "left", yAnchor: "bottom" }, [42.8646, 88.5]],
    ["right", { x: 30, y: 20, xAnchor: "right", yAnchor: "top" }, [70, 20]],
    ["strings", { x: "49.21875", y: "70.619658", xAnchor: "left", yAnchor: "top" }, [49.21875, 70.619658]],
  ] as const)("a %s anchored crop reads from the top-left corner", (_, fields, [x, y]) => {
    const crop = cropPercent({ ...trigger("t").cropFunction!, ...fields });
    expect(crop).toEqual({ x: 0, y: 0, width: 0, height: 0, xPercent: x, yPercent: expect.closeTo(y, 9), widthPercent: 30, heightPercent: 5 });
  });

  test.each(["x", "y", "width", "height"])("a %s that is not in percent fails the build", (field) => {
    const t = trigger("t");
    t.cropFunction![`${field}Unit`] = "px";
    expect(() => buildJobConfig([t], "/v/a.mp4")).toThrow(`Cannot convert ${field} to percent`);
  });

  test("enabled triggers in order, linked ones as children, classifiers without filter", () => {
    const config = buildJobConfig(
      [
        trigger("kills", { parser: { type: "stat-tracker", regex: "(\\d+)/\\d+" }, matchesRequired: 4 }),
        trigger("deaths", { linkedTo: "kills", parser: { type: "stat-tracker", regex: "\\d+/(\\d+)" } }),
        trigger("orphan", { linkedTo: "off" }),
        trigger("off", { enabled: false }),
        trigger("tf", { ai: { type: "tensorflow", modelDir: "data\\tensorflow-models\\kill" }, parser: undefined, debug: true }),
      ],
      "/v/a.mp4",
      3,
    );
    expect(config).toEqual({
      inputVideo: "/v/a.mp4",
      outputFolder: "",
      videoWidth: 0,
      videoHeight: 0,
      saveScreenshots: false,
      samplesPerSecond: 3,
      triggers: [
        {
          id: "kills",
          ai: "tesseract",
          modelDir: "",
          matchesRequired: 4,
          cropFunction: { x: 0, y: 0, width: 0, height: 0, xPercent: 10, yPercent: 20, widthPercent: 30, heightPercent: 5 },
          filters: [{ r: 255, g: 255, b: 255, threshold: 42 }],
          parser: { _type: "stat-tracker", regex: "(?ims)(\\d+)/\\d+" },
          children: [{ id: "deaths", title: "deaths", matchesRequired: 1, parser: { _type: "stat-tracker", regex: "(?ims)\\d+/(\\d+)" } }],
          debug: false,
        },
        {
          id: "tf",
          ai: "tensorflow",
          modelDir: "data\\tensorflow-models\\kill",
          matchesRequired: 1,
          cropFunction: { x: 0, y: 0, width: 0, height: 0, xPercent: 10, yPercent: 20, widthPercent: 30, heightPercent: 5 },
          filters: [],
          parser: { _type: "none", regex: "" },
          children: [],
          debug: true,
        },
      ],
    });
    expect(logs).toContain("[triggers] Trigger id=orphan is linked to unknown trigger id=off");
  });
});

describe("matchesTrigger", () => {
  const regex = (pattern: string) => ({ parser: { type: "regex" as const, regex: pattern } });
  test.each([
    ["a match anywhere, any case", regex("kill"), "DOUBLE\nKiLL\n", true],
    ["no match", regex("kill"), "DEATH", false],
    ["an empty value against a pattern accepting it", regex("x*"), "", true],
    ["an absent value", regex("x*"), undefined, false],
    ["an empty pattern", regex(""), "anything", false],
    ["a pattern that does not compile", regex("(unclosed"), "(unclosed", false],
    ["a stat tracker", { parser: { type: "stat-tracker" as const, regex: "\\d+" } }, "12", false],
  ])("%s", (_, t, value, expected) => expect(matchesTrigger(t, value)).toBe(expected));

  test.each([
    [2, 0.93, true],
    [1, 0.5, true],
    [0, 0.99, false],
    [3, 0.49, false],
    [3, null, false],
  ])("a classifier result of class %s with confidence %s is a detection: %s", (value, confidence, expected) => {
    expect(matchesTrigger({}, value, confidence)).toBe(expected);
  });
});

describe("texts", () => {
  test.each([
    [{ selected: false, status: "started", progress: 50, speed: 2, clips: 1 }, "No input selected"],
    [{ selected: true, status: "ready", progress: 0, speed: 0, clips: 0 }, "Pending. "],
    [{ selected: true, status: "started", progress: 42.6, speed: 3.14, clips: 1 }, "Processing @ 3.1x speed, 43% done. 1 clip found."],
    [{ selected: true, status: "done", progress: 100, speed: 3, clips: 0 }, "Done, 0 clips found."],
    [{ selected: true, status: "stopped", progress: 30, speed: 3, clips: 2 }, "Stopped, 30% done. 2 clips found."],
    [{ selected: true, status: "stopped", progress: 0, speed: 0, clips: 0 }, "Stopped, 0 clips found."],
  ] as const)("status line %j", (o, text) => expect(statusText(o)).toBe(text));

  test.each([
    [{ error: true, progress: 50, status: "started", clips: 0 }, "Error"],
    [{ error: false, progress: undefined, status: "ready", clips: 0 }, "Pending"],
    [{ error: false, progress: 0, status: "started", clips: 2 }, "Pending, 2 clips"],
    [{ error: false, progress: 33.3, status: "started", clips: 1 }, "Processing 33%, 1 clip"],
    [{ error: false, progress: 60, status: "stopped", clips: 0 }, "Stopped 60%"],
    [{ error: false, progress: 100, status: "done", clips: 0 }, "Done, no clips"],
    [{ error: false, progress: 100, status: "done", clips: 2 }, "Done, 2 clips"],
  ] as const)("file row %j", (o, text) => expect(fileStatus(o)).toBe(text));

  const ctx = { status: "ready" as const, processing: false, clips: 0, failed: false };
  const stream = (audio: number) => ({ getAudioTracks: () => new Array(audio) }) as unknown as MediaStream;
  test.each([
    [file("a", "C:\\games\\clip one.mp4"), {}, ["clip one.mp4", "Pending", false]],
    [{ id: "t", type: "hls", origin: "twitch-stream", channelName: "somebody", sourceUrl: "u", vod: false }, { online: true }, ["somebody", "Online", false]],
    [{ id: "t", type: "hls", origin: "twitch-stream", channelName: "somebody", sourceUrl: "u", vod: false }, {}, ["somebody", "Offline", true]],
    [{ id: "v", type: "hls", origin: "twitch-vod", vodId: "123", sourceUrl: "u", vod: true }, {}, ["Twitch VOD 123", "Pending", false]],
    [{ id: "i", type: "hls", origin: "internet", sourceUrl: "https://x.org/a.m3u8", vod: true }, {}, ["https://x.org/a.m3u8", "Pending", false]],
    [{ id: "s", type: "screen-capture", videoSettings: {} }, { stream: stream(1) }, ["Screen capture", "Capturing with audio", false]],
    [{ id: "s", type: "screen-capture", videoSettings: { displaySurface: "window" } }, { stream: stream(0) }, ["Window capture", "Capturing, no audio", false]],
    [{ id: "s", type: "screen-capture", videoSettings: { displaySurface: "browser" } }, {}, ["Browser capture", "Expired", true]],
  ] as [StoredSource, SourceState, [string, string, boolean]][])("row of %j", (source, state, [label, status, error]) => {
    expect(rowView(source, state, ctx)).toEqual({ label, status, error });
  });

  test("rows that cannot be shown fail with their reason", () => {
    expect(() => rowView({ id: "s", type: "screen-capture", videoSettings: { displaySurface: "tab" } as MediaTrackSettings }, {}, ctx)).toThrow("Unhandled case: tab");
    expect(() => rowView({ id: "c", type: "clip", clipId: "x" }, {}, ctx)).toThrow("Clip is not a valid input source");
    const vod: StoredSource = { id: "v", type: "hls", origin: "twitch-vod", vodId: "9", sourceUrl: "u", vod: true };
    expect(rowView(vod, { progress: 41.7 }, { ...ctx, status: "started", processing: true }).status).toBe("Processing, 42% done");
    expect(rowView(file("a"), { progress: 20 }, { ...ctx, failed: true })).toEqual({ label: "a.mp4", status: "Error", error: true });
  });

  test.each([
    [[], "ready", "add-videos"],
    [[file("a")], "ready", "find-clips"],
    [[file("a")], "started", undefined],
    [[file("a")], "done", "save-clips"],
    [[file("a")], "stopped", "save-clips"],
  ] as const)("next step with %j while %s", (sources, status, hint) => expect(nextStepHint(sources, status)).toBe(hint));
});

// A run over fake stores and a fake backend.
function harness(
  sources: StoredSource[],
  triggers: StoredTrigger[],
  o: {
    startJob?: (config: { inputVideo: string; fastScan?: boolean; language?: string; robust?: boolean }) => Promise<null>;
    autoExport?: boolean;
    fastScan?: boolean;
    language?: string;
    robustReading?: boolean;
    configRobustReading?: boolean;
  } = {},
) {
  return createRoot(() => {
    const [states, setStates] = createStore<Record<string, SourceState>>({});
    // A store like the page's live list: its records are proxies.
    const [clips, setClips] = createStore({ items: [] as Clip[] });
    // The database: it applies writes at once, and the live list shows each one a little
    // later, in order, like the database's live query.
    const later = (change: () => void) => void setTimeout(change, 20);
    const table = {
      put: async (clip: Clip) => {
        // The database clones what it stores (a proxy cannot be cloned).
        const copy = structuredClone(clip);
        later(() => setClips("items", (items) => [...items.filter((c) => c.id !== copy.id), copy].sort((a, b) => a.timeAdded - b.timeAdded)));
        return clip.id;
      },
      update: async (id: string, fields: Partial<Clip>) => {
        later(() => setClips("items", (c) => c.id === id, fields as Clip));
        return 1;
      },
      delete: async (id: string) => later(() => setClips("items", (items) => items.filter((c) => c.id !== id))),
      clear: async () => later(() => setClips("items", [])),
    } as unknown as ClipTable;
    const store = createClipStore(table, () => clips.items);
    const started: string[] = [];
    const exported: string[] = [];
    const errors: string[] = [];
    const asked: string[] = [];
    let selected: Source | undefined = sources[0];
    const config: LoadedConfig = { id: "test", title: "Test", custom: true, triggers };
    if (o.configRobustReading !== undefined) config.robustReading = o.configRobustReading;
    const deps: RunDeps = {
      invoke: (async (name: string, args: { config?: { inputVideo: string; fastScan?: boolean; language?: string; robust?: boolean } }) => {
        if (name === "start_job") {
          started.push(args.config!.inputVideo);
          return o.startJob ? o.startJob(args.config!) : null;
        }
        if (name === "stop_job") throw new Error("no job running");
        return null;
      }) as RunDeps["invoke"],
      insideShell: () => true,
      settings: {
        get: (key) =>
          key === "autoExport"
            ? (o.autoExport ?? false)
            : key === "fastScan"
              ? (o.fastScan ?? false)
              : key === "robustReading"
                ? (o.robustReading ?? false)
                : key === "language"
                  ? (o.language ?? "eng")
                  : key === "folder"
                    ? "/out"
                    : 2,
      },
      lists: { sources: { items: sources }, clips },
      sourceStates: states,
      mergeSourceState: (id, fields) => setStates(id, (old) => ({ ...old, ...fields })),
      clips: store,
      loadedConfig: () => config,
      selection: { selected: () => selected, applyDefault: () => (selected = sources[0]) },
      notices: { error: (t) => void errors.push(t) },
      confirm: async (o) => (asked.push(o.children), true),
      showDesktopOnly: () => {},
      exportClips: async (folder) => void exported.push(folder),
      exists: async (path) => !path.includes("missing"),
    };
    const run = createRun(deps);
    return { run, states, clips, store, started, exported, errors, asked, deps };
  });
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("a run", () => {
  test("only the file of a live channel, a capture and a file is processed; progress never moves back", async () => {
    const sources: StoredSource[] = [
      { id: "1", type: "hls", origin: "twitch-stream", channelName: "x", sourceUrl: "https://twitch.tv/x", vod: false },
      { id: "2", type: "screen-capture", videoSettings: {} },
      file("3"),
    ];
    const h = harness(sources, [trigger("kill")], { autoExport: true });
    await h.run.findClips();
    expect(h.started).toEqual(["/v/3.mp4"]);
    expect(h.run.jobState()).toEqual({ status: "started", curInputIndex: 2 });
    expect(h.states["2"]?.progress).toBeUndefined();
    h.run.onDuration(120);
    h.run.onTriggerRun({ triggerId: "kill", value: "nothing", timestamp: 30 });
    h.run.onTriggerRun({ triggerId: "kill", value: "nothing", timestamp: 20 });
    expect(h.states["3"]).toEqual({ progress: 25, duration: 120 });
    h.run.onDone();
    await tick();
    expect(h.states["3"]?.progress).toBe(100);
    expect(h.run.jobState()).toEqual({ status: "done" });
    expect(h.exported).toEqual(["/out"]);
    h.run.onDone();
    expect(logs).toContain("No current processing input");
  });

  test("detections in quick succession grow one clip, and later events after stopping are dropped", async () => {
    const h = harness([file("a")], [trigger("kill", { secondsBefore: 5, secondsAfter: 3 })]);
    await h.run.findClips();
    h.run.onDuration(30);
    // Two at once (the list has not shown the first yet), one after the list has.
    for (const t of [8, 8.5]) h.run.onTriggerRun({ triggerId: "kill", value: t === 8 ? "  KILL one\n" : "KILL two", timestamp: t });
    await new Promise((r) => setTimeout(r, 50));
    h.run.onTriggerRun({ triggerId: "kill", value: "KILL three\n", timestamp: 9 });
    h.run.onTriggerRun({ triggerId: "unknown", value: "KILL", timestamp: 10 });
    await new Promise((r) => setTimeout(r, 50));
    expect(h.clips.items.map((c) => c.type === "vod" && [c.triggerId, c.start, c.end, c.input.id])).toEqual([["kill", 3, 12, "a"]]);
    // The clip keeps the text its first detection read (a short's caption).
    expect(h.clips.items.map((c) => c.type === "vod" && c.text)).toEqual(["KILL one"]);
    expect(logs).toContain("No trigger found for id unknown");
    await h.run.stopProcessing();
    expect(h.run.jobState()).toEqual({ status: "stopped" });
    h.run.onTriggerRun({ triggerId: "kill", value: "KILL", timestamp: 20 });
    await new Promise((r) => setTimeout(r, 30));
    expect(h.clips.items).toHaveLength(1);
  });

  // The native engine matches a text trigger's pattern (with a step limit); its answer is
  // taken as it is, so a pattern that backtracks without end never runs on this thread.
  test("the native engine's answer on a reading's match is taken as it is", async () => {
    const h = harness([file("a")], [trigger("kill", { parser: { type: "regex", regex: "(A+)+$" }, secondsBefore: 1, secondsAfter: 1 })]);
    await h.run.findClips();
    h.run.onDuration(60);
    const endless = "A".repeat(22) + "B"; // about 2^22 steps of backtracking for the page's own matcher
    h.run.onTriggerRun({ triggerId: "kill", value: endless, timestamp: 5, matched: false });
    h.run.onTriggerRun({ triggerId: "kill", value: endless, timestamp: 20, matched: true });
    h.run.onTriggerRun({ triggerId: "kill", value: "AAA", timestamp: 40 }); // no answer: matched here
    await new Promise((r) => setTimeout(r, 50));
    expect(h.clips.items.map((c) => c.type === "vod" && [c.start, c.end])).toEqual([[19, 21], [39, 41]]);
    expect(h.states["a"]?.progress).toBeCloseTo(66.67, 1);
  });

  test("a classifier trigger moves the progress on and makes clips of its detections", async () => {
    const tf = trigger("tf", { ai: { type: "tensorflow", modelDir: "m" }, parser: undefined, secondsBefore: 2.5, secondsAfter: 2.5 });
    const h = harness([file("a")], [tf]);
    await h.run.findClips();
    h.run.onDuration(10);
    h.run.onTriggerRun({ triggerId: "tf", value: 0, confidence: 0.99, timestamp: 2 });
    expect(h.states["a"]?.progress).toBe(20);
    h.run.onTriggerRun({ triggerId: "tf", value: 1, confidence: 0.9, timestamp: 5 });
    await new Promise((r) => setTimeout(r, 30));
    expect(h.clips.items.map((c) => c.type === "vod" && [c.start, c.end])).toEqual([[2.5, 7.5]]);
    expect(h.clips.items.map((c) => c.type === "vod" && c.text)).toEqual([undefined]);
    expect(h.states["a"]?.progress).toBe(50);
  });

  test("the fast-scan setting goes with every job, and only when it is on", async () => {
    for (const fastScan of [false, true]) {
      const sent: (boolean | undefined)[] = [];
      const h = harness([file("a"), file("b")], [trigger("kill")], {
        fastScan,
        startJob: async (config) => {
          sent.push(config.fastScan);
          return null;
        },
      });
      await h.run.findClips();
      expect(sent).toEqual([fastScan ? true : undefined]);
    }
  });

  // The configuration's own choice wins over the setting; "robust" is sent only when on.
  test.each([
    [false, undefined, undefined],
    [true, undefined, true],
    [true, false, undefined],
    [false, true, true],
  ] as const)("robust reading: setting %s, configuration's own %s -> job's %s", async (robustReading, configRobustReading, expected) => {
    const sent: (boolean | undefined)[] = [];
    const h = harness([file("a")], [trigger("kill")], {
      robustReading,
      configRobustReading,
      startJob: async (config) => {
        sent.push(config.robust);
        return null;
      },
    });
    await h.run.findClips();
    expect(sent).toEqual([expected]);
  });

  test("a clip made by robust readings only is marked; a plain reading inside it takes the mark away", async () => {
    const h = harness([file("a")], [trigger("kill", { secondsBefore: 1, secondsAfter: 1 })], { robustReading: true });
    await h.run.findClips();
    h.run.onDuration(60);
    h.run.onTriggerRun({ triggerId: "kill", value: "KILL", timestamp: 5, matched: true, robust: true });
    h.run.onTriggerRun({ triggerId: "kill", value: "KILL", timestamp: 20, matched: true, robust: true });
    await new Promise((r) => setTimeout(r, 50));
    h.run.onTriggerRun({ triggerId: "kill", value: "KILL", timestamp: 20.5, matched: true });
    h.run.onTriggerRun({ triggerId: "kill", value: "KILL", timestamp: 40, matched: true });
    await new Promise((r) => setTimeout(r, 50));
    expect(h.clips.items.map((c) => c.type === "vod" && [c.start, c.end, c.robust ?? false])).toEqual([
      [4, 6, true],
      [19, 21.5, false],
      [39, 41, false],
    ]);
  });

  test("the language setting goes with every job; English, the default, is left out", async () => {
    for (const language of ["eng", "chi_sim"]) {
      const sent: (string | undefined)[] = [];
      const h = harness([file("a"), file("b")], [trigger("kill")], {
        language,
        startJob: async (config) => {
          sent.push(config.language);
          return null;
        },
      });
      await h.run.findClips();
      expect(sent).toEqual([language === "eng" ? undefined : language]);
    }
  });

  test("inputs that fail are marked and the run goes on with the next", async () => {
    const sources = [file("a", "/v/missing.mp4"), file("b"), { id: "c", type: "hls", origin: "internet", sourceUrl: "https://x.org/p.m3u8", vod: true } as StoredSource, file("d"), file("e")];
    const h = harness(sources, [trigger("kill")], {
      startJob: async (config) => {
        if (config.inputVideo === "/v/b.mp4") throw new Error("unknown ai type: x");
        return null;
      },
    });
    await h.run.findClips();
    // a: missing before any job; b: start_job refused; c: no playlist; d: started.
    expect(h.started).toEqual(["/v/b.mp4", "/v/d.mp4"]);
    expect(h.run.jobState()).toEqual({ status: "started", curInputIndex: 3 });
    expect(h.errors).toEqual(["File not found: /v/missing.mp4", "unknown ai type: x", "Missing m3u8 for HLS source https://x.org/p.m3u8"]);
    expect(Object.keys(h.run.failures).sort()).toEqual(["a", "b", "c"]);
    // d cannot be decoded: the backend says so instead of "done".
    h.run.onJobFailed({ message: "/v/d.mp4: Invalid data found when processing input" });
    await tick();
    expect(h.errors.at(-1)).toBe("/v/d.mp4: Invalid data found when processing input");
    expect(h.started.at(-1)).toBe("/v/e.mp4");
    h.run.onDone();
    await tick();
    expect(h.run.jobState()).toEqual({ status: "done" });
    expect(h.run.failures["e"]).toBeUndefined();
  });

  // Edits of stored clips win over the clips the run wrote earlier. Steps: a detection of
  // "kill" (5 s before, 5 after) or "Add Clip" at a time; the panel's Delete, trim and
  // Clear Clips on the clip at an index of the list; a pause long enough for the live list
  // to show every write; "Find Clips" again.
  type Step = ["detect" | "add", number] | ["delete", number] | ["trim", number, number, number] | ["clear"] | ["wait"] | ["find"];
  test.each<[string, Step[], [string, number, number][], string[]]>([
    ["a clip deleted at 100 s is not brought back by Add Clip at 102 s",
      [["add", 100], ["wait"], ["delete", 0], ["add", 102], ["wait"]], [["manual", 97, 107]], []],
    ["a trim to 98-105 stays when a detection at 103 s widens the clip",
      [["detect", 100], ["wait"], ["trim", 0, 98, 105], ["wait"], ["detect", 103], ["wait"]], [["kill", 98, 108]], []],
    ["a trim stays even when the detection comes before the list shows it",
      [["detect", 100], ["wait"], ["trim", 0, 98, 105], ["detect", 103], ["wait"]], [["kill", 98, 108]], []],
    ["after Clear Clips a detection makes a clip of its own",
      [["detect", 100], ["detect", 103], ["wait"], ["clear"], ["detect", 104], ["wait"]], [["kill", 99, 109]], []],
    ["detections in quick succession still grow one clip",
      [["detect", 100], ["detect", 103], ["detect", 107], ["wait"]], [["kill", 95, 112]], []],
    ["Find Clips asks nothing once every clip is deleted",
      [["add", 100], ["wait"], ["delete", 0], ["wait"], ["find"]], [], []],
    ["Find Clips asks while a clip is written but not shown yet",
      [["add", 100], ["find"], ["wait"]], [], ["Finding clips will clear all existing clips. Continue?"]],
  ])("%s", async (_, steps, clips, asked) => {
    const h = harness([file("a")], [trigger("kill")]);
    await h.run.findClips();
    h.run.onDuration(600);
    const at = (i: number) => h.clips.items[i]!.id;
    for (const step of steps) {
      if (step[0] === "detect") h.run.onTriggerRun({ triggerId: "kill", value: "KILL", timestamp: step[1] });
      else if (step[0] === "add") {
        const t = step[1];
        h.deps.video = () => ({ currentTime: t }) as HTMLVideoElement;
        await h.run.addManualClip();
      } else if (step[0] === "delete") await h.store.delete(at(step[1]));
      else if (step[0] === "trim") await h.store.update(at(step[1]), { start: step[2], end: step[3] });
      else if (step[0] === "clear") await h.store.clear();
      else if (step[0] === "wait") await new Promise((r) => setTimeout(r, 50));
      else await h.run.findClips();
    }
    expect(h.clips.items.map((c) => c.type === "vod" && [c.triggerId, c.start, c.end])).toEqual(clips);
    expect(h.asked).toEqual(asked);
  });

  test("the hand-made clip is ten seconds around the playhead, clamped to the input", async () => {
    const h = harness([file("a")], []);
    h.deps.mergeSourceState("a", { duration: 12 });
    await expect(h.run.addManualClip()).rejects.toThrow("No video element found");
    h.deps.video = () => ({ currentTime: 9 }) as HTMLVideoElement;
    await h.run.addManualClip();
    await new Promise((r) => setTimeout(r, 30));
    expect(h.clips.items.map((c) => c.type === "vod" && [c.triggerId, c.start, c.end])).toEqual([[manualTrigger.id, 4, 12]]);
    await expect(h.run.addClipFromDetection({ id: "s", type: "screen-capture", videoSettings: {} }, manualTrigger, 1)).rejects.toThrow(
      "manual cliping not supported for input type screen-capture",
    );
  });
});
