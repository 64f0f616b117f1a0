import { createRoot, createSignal } from "solid-js";
import { describe, expect, test, vi } from "vitest";
import type { LoadedConfig } from "../library/library";
import type { FrameSample, FrameSource, FrameOrigin } from "../player/frames";
import type { Source, StoredTrigger } from "../storage/types";
import type { TriggerWorkerClient } from "./client";
import { poolSize, triggerWorkerEffects } from "./effects";

const t = (id: string, extra: Partial<StoredTrigger> = {}): StoredTrigger =>
  ({ id, configId: "c", title: id, enabled: true, debug: false, ai: { type: "ocr" }, parser: { type: "regex", regex: id }, ...extra }) as StoredTrigger;

function fakeClient() {
  const [started, setStarted] = createSignal(false);
  const [previewing, setPreviewing] = createSignal(false);
  const calls: [string, ...unknown[]][] = [];
  const record = (name: string) => async (...args: unknown[]) => {
    setStarted(true);
    calls.push([name, ...args]);
    return undefined as never;
  };
  const client = {
    setTriggersInWorker: record("setTriggersInWorker"),
    updateTriggerInWorker: record("updateTriggerInWorker"),
    initTesseractInWorker: record("initTesseractInWorker"),
    setFrameStreamInWorker: record("setFrameStreamInWorker"),
    setFrameInWorker: record("setFrameInWorker"),
    clearVideoStreamInWorker: record("clearVideoStreamInWorker"),
    started,
    previewing,
  } as unknown as TriggerWorkerClient;
  return { client, calls, names: () => calls.map((c) => c[0]), setPreviewing };
}

function fakeFrames() {
  const [origin, setOrigin] = createSignal<FrameOrigin | undefined>(undefined);
  let handler: ((f: FrameSample) => unknown) | undefined;
  const frames = {
    origin,
    subscribe: vi.fn((h: (f: FrameSample) => unknown) => {
      handler = h;
      return () => void (handler = undefined);
    }),
  } as unknown as FrameSource;
  const push = (width: number, time: number) => handler?.({ bitmap: { close: vi.fn() } as unknown as ImageBitmap, time, width, height: 100 });
  return { frames, setOrigin, push, subscribed: () => handler !== undefined };
}

describe("poolSize", () => {
  test("is the setting, within 1 and the processor count minus 1", () => {
    const cases: [unknown, number, number][] = [
      [3, 8, 3], [3, 2, 1], [12, 8, 7], [0, 8, 1], [-2, 8, 1], [2.9, 8, 2], ["4", 8, 4], [null, 8, 2], [undefined, 8, 2], ["x", 8, 2], [3, 1, 1],
    ];
    for (const [setting, cores, expected] of cases) expect([setting, cores, poolSize(setting, cores)]).toEqual([setting, cores, expected]);
  });
});

describe("onTriggerWorker", () => {
  test("sends the enabled ocr triggers, the selected trigger's edits, the language and the frames", async () => {
    const w = fakeClient();
    const f = fakeFrames();
    const [config, setConfig] = createSignal<LoadedConfig | undefined>(undefined);
    const [language, setLanguage] = createSignal("eng");
    const [workers, setWorkers] = createSignal(2);
    const source = { id: "s", type: "file", path: "/v.mp4", transcode: false } as Source;
    const dispose = createRoot((dispose) => {
      triggerWorkerEffects({
        worker: w.client, loadedConfig: config, selectedTriggerId: () => "a", language,
        workers, cores: 8, frames: f.frames, selected: () => source,
      });
      return dispose;
    });
    // No triggers: the worker is not started.
    setConfig({ id: "c", title: "C", custom: false, triggers: [t("x", { enabled: false })] });
    await Promise.resolve();
    expect(w.calls).toEqual([]);

    setConfig({ id: "c", title: "C", custom: false, triggers: [t("a"), t("b", { enabled: false }), t("m", { ai: { type: "tensorflow", modelDir: "m" } })] });
    await Promise.resolve();
    expect(w.calls[0]).toEqual(["setTriggersInWorker", [t("a")]]);
    expect(w.names()).toContain("updateTriggerInWorker");
    expect(w.calls.find((c) => c[0] === "initTesseractInWorker")).toEqual(["initTesseractInWorker", "eng", 2]);
    setLanguage("deu");
    expect(w.calls.at(-1)).toEqual(["initTesseractInWorker", "deu", 2]);
    setWorkers(4);
    expect(w.calls.at(-1)).toEqual(["initTesseractInWorker", "deu", 4]);

    // Frames flow once the player has some; a new size is a new stream.
    expect(f.subscribed()).toBe(false);
    f.setOrigin("element");
    expect(f.subscribed()).toBe(true);
    w.calls.length = 0;
    await f.push(200, 1.5);
    await f.push(200, 2);
    await f.push(300, 2.5);
    expect(w.names()).toEqual(["setFrameStreamInWorker", "setFrameInWorker", "setFrameInWorker", "setFrameStreamInWorker", "setFrameInWorker"]);
    expect(w.calls[1]![2]).toBe(1.5);
    f.setOrigin(undefined);
    expect(f.subscribed()).toBe(false);
    expect(w.calls.at(-1)).toEqual(["clearVideoStreamInWorker"]);
    dispose();
  });

  test("reads the program's own live capture only for the editor's previews", () => {
    const w = fakeClient();
    const f = fakeFrames();
    const [nativeLive, setNativeLive] = createSignal(true);
    const source = { id: "cap", type: "screen-capture", videoSettings: {} } as Source;
    const dispose = createRoot((dispose) => {
      triggerWorkerEffects({
        worker: w.client, loadedConfig: () => ({ id: "c", title: "C", custom: false, triggers: [t("a")] }), selectedTriggerId: () => undefined,
        language: () => "eng", workers: () => 2, cores: 8, frames: f.frames, selected: () => source, nativeLive,
      });
      return dispose;
    });
    f.setOrigin("element");
    // The native engine runs the triggers on the capture's own frames.
    expect(f.subscribed()).toBe(false);
    w.setPreviewing(true);
    expect(f.subscribed()).toBe(true);
    w.setPreviewing(false);
    expect(f.subscribed()).toBe(false);
    // The in-page fallback (or the browser's own capture) reads the picture.
    setNativeLive(false);
    expect(f.subscribed()).toBe(true);
    dispose();
  });
});
