import { createRoot, createEffect } from "solid-js";
import { beforeEach, describe, expect, test, vi } from "vitest";
import { eventually } from "../../tests/support/eventually";
import { MemoryStorage } from "../../tests/support/memory-storage";
import { ZelvaneDb } from "./db";
import { newId } from "./ids";
import { createLiveList, createLiveLists } from "./live";
import { createClipStore } from "./clips";
import { createSettings, SETTING_DEFAULTS } from "./settings";
import { createSourceStore, type SourceStore } from "./sources";
import type { Clip, StoredSource } from "./types";

let db: ZelvaneDb;
let localStorage: Storage;
beforeEach(() => {
  db = new ZelvaneDb(`test-${newId()}`);
  localStorage = new MemoryStorage();
});

describe("settings", () => {
  test.each([
    ["a missing key", null, 2],
    ["stored JSON", "7", 7],
    ["text that does not parse", "seven", 2],
  ])("%s reads as expected", (_, text, expected) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    if (text !== null) localStorage.setItem("samplesPerSecond", text);
    expect(createSettings(localStorage).get("samplesPerSecond")).toBe(expected);
    expect(error).toHaveBeenCalledTimes(text === "seven" ? 1 : 0);
    expect(localStorage.getItem("samplesPerSecond")).toBe(text); // reading never rewrites
    error.mockRestore();
  });

  test("every key has its default on an empty store", () => {
    // The defaults as users know them, written out here rather than read from the code.
    const defaults = {
      selectedConfigId: undefined,
      selectedTriggerId: undefined,
      graphMode: "clips-timeline",
      replayBufferDuration: 15,
      saveMode: "separate-clips",
      combineClips: true,
      combineWindow: 5,
      folder: "",
      autoExport: false,
      language: "eng",
      numTesseractWorkers: 3,
      gpuImageProcessing: false,
      samplesPerSecond: 2,
      changelogPreference: "once",
      lastChangelogShown: "0.0.0",
      addFromUrl: "",
      autoExportKind: "clips",
      fastScan: true,
      robustReading: false,
      captureFrameRate: 30,
      shortsFraming: "fill",
      shortsCaption: "none",
      liveDetectionInPage: false,
      captureSource: "auto",
      captureShare: "monitor",
    };
    const s = createSettings(localStorage);
    expect(Object.keys(SETTING_DEFAULTS).sort()).toEqual(Object.keys(defaults).sort());
    const read = Object.fromEntries(Object.keys(defaults).map((key) => [key, s.get(key as keyof typeof defaults)]));
    expect(read).toStrictEqual(defaults);
  });

  test("an empty string is stored as JSON; writing nothing removes the key", () => {
    const s = createSettings(localStorage);
    s.set("folder", "");
    expect(localStorage.getItem("folder")).toBe('""');
    s.set("folder", "/videos/out");
    expect(localStorage.getItem("folder")).toBe('"/videos/out"');
    s.set("folder", undefined);
    expect(localStorage.getItem("folder")).toBeNull();
    expect(s.get("folder")).toBe("");
    expect(createSettings(localStorage).get("folder")).toBe("");
  });

  test("clearing erases every key and every value reads as its default again", () => {
    const s = createSettings(localStorage);
    s.set("folder", "/videos/out");
    s.set("samplesPerSecond", 9);
    localStorage.setItem("unrelated", "1");
    const seen: unknown[] = [];
    const dispose = createRoot((dispose) => {
      createEffect(() => seen.push(s.get("folder")));
      return dispose;
    });
    s.clearAll();
    dispose();
    expect(localStorage.length).toBe(0);
    expect([s.get("folder"), s.get("samplesPerSecond")]).toEqual(["", 2]);
    expect(seen).toEqual(["/videos/out", ""]);
  });

  test("values are reactive", () => {
    const s = createSettings(localStorage);
    const seen: unknown[] = [];
    const dispose = createRoot((dispose) => {
      createEffect(() => seen.push(s.get("selectedConfigId")));
      return dispose;
    });
    s.set("selectedConfigId", "valorant");
    s.set("selectedConfigId", null);
    dispose();
    expect(seen).toEqual([undefined, "valorant", undefined]);
  });
});

describe("ids", () => {
  test("21 characters from the low 6 bits of each random byte", () => {
    const bytes = Array.from({ length: 21 }, (_, i) => [0, 9, 10, 35, 36, 61, 62, 63][i % 8]! | (i % 4 << 6));
    const spy = vi.spyOn(crypto, "getRandomValues").mockImplementation(((a: Uint8Array) => {
      a.set(bytes);
      return a;
    }) as typeof crypto.getRandomValues);
    expect(newId()).toBe("09azAZ_-".repeat(3).slice(0, 21));
    spy.mockRestore();
    const ids = new Set(Array.from({ length: 200 }, newId));
    expect(ids.size).toBe(200);
    for (const id of ids) expect(id).toMatch(/^[0-9a-zA-Z_-]{21}$/);
  });
});

describe("database", () => {
  test("version 4 with the four stores keyed by id and the two indexes", async () => {
    expect(new ZelvaneDb().name).toBe("zelvane-db");
    await db.open();
    expect(db.verno).toBe(4);
    const schema = Object.fromEntries(db.tables.map((t) => [t.name, [t.schema.primKey.keyPath, t.schema.primKey.auto, t.schema.indexes.map((i) => i.name)]]));
    expect(schema).toEqual({
      configs: ["id", false, []],
      triggers: ["id", false, ["configId"]],
      clips: ["id", false, ["timeAdded"]],
      sources: ["id", false, []],
    });
  });
});

describe("sources", () => {
  let store: SourceStore;
  beforeEach(() => {
    store = createSourceStore(db);
  });
  const file = (id: string, path: string): StoredSource => ({ id, type: "file", path, transcode: false });
  const capture = (id: string): StoredSource => ({ id, type: "screen-capture", videoSettings: { width: 1920, height: 1080 } });

  test.each([
    ["the same path twice", [file("a", "/v/game.mp4"), file("b", "/v/game.mp4")], ["a"]],
    ["two files with the same name", [file("a", "/v/game.mp4"), file("b", "/w/game.mp4")], ["a", "b"]],
    ["the same file once with transcoding", [file("a", "/v/game.mp4"), { ...file("b", "/v/game.mp4"), transcode: true } as StoredSource], ["a", "b"]],
    ["two screen captures with equal settings", [capture("a"), capture("b")], ["a", "b"]],
  ])("adding %s", async (_, sources, stored) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const s of sources) await store.add(s);
    expect((await db.sources.toArray()).map((s) => s.id)).toEqual(stored);
    expect(warn.mock.calls.map((c) => c.slice(2).join(" "))).toEqual(stored.length < sources.length ? ["Source already exists"] : []);
    warn.mockRestore();
  });

  // A class instance like a real MediaStream (stores keep such objects as they are).
  class FakeStream {
    tracks = [{ stop: vi.fn() }, { stop: vi.fn() }];
    getTracks() {
      return this.tracks;
    }
  }
  function fakeStream() {
    const stream = new FakeStream();
    return { tracks: stream.tracks, stream: stream as unknown as MediaStream };
  }

  test("removing a capture stops every track; clearing the list does not", async () => {
    const one = fakeStream();
    const two = fakeStream();
    await store.add(capture("one"), one.stream);
    await store.add(capture("two"), two.stream);
    expect(store.states["one"]?.stream).toBe(one.stream);

    await store.remove("one");
    expect(one.tracks.every((t) => t.stop.mock.calls.length === 1)).toBe(true);
    expect(store.states["one"]).toBeUndefined();
    expect(await db.sources.get("one")).toBeUndefined();

    await store.clear();
    expect(two.tracks.every((t) => t.stop.mock.calls.length === 0)).toBe(true);
    expect(await db.sources.count()).toBe(0);
    expect(Object.keys(store.states)).toEqual([]);
  });

  test("state writes merge, a replacement does not", () => {
    store.mergeState("s", { progress: 10, duration: 60 });
    store.mergeState("s", { progress: 50 });
    expect({ ...store.states["s"] }).toEqual({ progress: 50, duration: 60 });
    store.replaceState("s", { online: true });
    expect({ ...store.states["s"] }).toEqual({ online: true });
  });
});

describe("live lists", () => {
  const clip = (id: string, timeAdded: number): Clip => ({ id, type: "replay-buffer", timeAdded, data: new Uint8Array([1]), duration: 5 });

  test("configs by id, clips by time added; held records see later changes", async () => {
    const { configs, clips } = createLiveLists(db);
    await db.configs.bulkAdd([
      { id: "zeta", title: "Z", custom: true, triggerIds: [] },
      { id: "alpha", title: "A", custom: false, triggerIds: [] },
    ]);
    await db.clips.bulkAdd([clip("a", 30), clip("b", 10), clip("c", 20)]);
    await eventually(() => expect(configs.items.map((c) => c.id)).toEqual(["alpha", "zeta"]));
    await eventually(() => expect(clips.items.map((c) => c.id)).toEqual(["b", "c", "a"]));

    const held = configs.items[1]!;
    await db.configs.update("zeta", { title: "Zeta!" });
    await eventually(() => expect(held.title).toBe("Zeta!"));
    expect(configs.items[1]).toBe(held);
  });

  test("a clip written through another connection (the encoder worker's) shows up", async () => {
    const list = createLiveList(() => db.clips.orderBy("timeAdded").toArray());
    await list.loaded;
    const worker = new ZelvaneDb(db.name);
    await worker.clips.add(clip("from-worker", 1));
    await eventually(() => expect(list.items.map((c) => c.id)).toEqual(["from-worker"]));
    worker.close();
  });
});

describe("clip store", () => {
  const input: StoredSource = { id: "s", type: "file", path: "/v/a.mp4", transcode: false };
  const vod = (id: string, timeAdded: number): Clip => ({ id, type: "vod", timeAdded, input, triggerId: "kill", start: 1, end: 4 });
  const replay = (id: string, timeAdded: number): Clip => ({ id, type: "replay-buffer", timeAdded, data: new Uint8Array([1]), duration: 5 });

  test("clearing the clips made from files keeps every replay-buffer clip, at once and in the database", async () => {
    const list = createLiveList(() => db.clips.orderBy("timeAdded").toArray());
    const store = createClipStore(db.clips, () => list.items);
    await db.clips.bulkAdd([vod("v1", 1), replay("r1", 2), vod("v2", 3)]);
    await eventually(() => expect(list.items).toHaveLength(3));
    expect(await store.clearFileClips()).toBe(2);
    expect(store.current().map((c) => c.id)).toEqual(["r1"]);
    expect(await db.clips.toCollection().primaryKeys()).toEqual(["r1"]);
    expect(await store.clearFileClips()).toBe(0);
    list.stop();
  });
});
