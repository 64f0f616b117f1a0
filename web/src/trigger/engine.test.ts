import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ocrTrigger, percentCrop } from "../../tests/support/triggers";
import type { StoredTrigger } from "../storage/types";
import { createTriggerEngine } from "./engine";
import type { OcrBackend } from "./pool";
import type { WorkerFrame } from "./state";
import type { OcrPage } from "./types";

// A canvas that keeps its size as a real one does (truncated to whole pixels) and records
// what is drawn; its pixels are a white block, as a crop of white banner text would be.
// It also remembers which frame its pixels came from (through a crop and a filter), and
// its encoded image says so. `FakeCanvas.pixel` sets the grey level of what a crop shows.
class FakeCanvas {
  static pixel = 255;
  private w = 1;
  private h = 1;
  drawn: unknown[][] = [];
  put: ImageData | undefined;
  from: string | undefined;
  get width() { return this.w; }
  set width(v: number) { this.w = Math.trunc(v); }
  get height() { return this.h; }
  set height(v: number) { this.h = Math.trunc(v); }
  getContext() {
    return {
      imageSmoothingEnabled: true,
      drawImage: (...args: unknown[]) => {
        this.drawn.push(args);
        this.from = (args[0] as { name?: string }).name;
      },
      getImageData: (_x: number, _y: number, w: number, h: number) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4).fill(FakeCanvas.pixel).map((v, i) => (i % 4 === 3 ? 255 : v)), from: this.from }),
      putImageData: (d: ImageData & { from?: string }) => {
        this.put = d;
        this.from = d.from;
      },
    };
  }
  convertToBlob() { return Promise.resolve(Object.assign(new Blob([`${this.w}x${this.h}`]), { from: this.from })); }
}

const frame = (name = "frame") => ({ name, close: vi.fn() }) as unknown as WorkerFrame & { close: ReturnType<typeof vi.fn> };

const trigger = (id: string, regex: string, extra: Partial<StoredTrigger> = {}): StoredTrigger =>
  ocrTrigger(id, { configId: "c", cropFunction: percentCrop(50, 50, 10, 10), parser: { type: "regex", regex }, ...extra });

// `read` answers the text of the n-th recognition of an image (which knows the frame its
// pixels came from); `animationFrame` replaces the worker's 16 ms animation frames.
function setup(
  read: (call: number, from: string | undefined) => string = () => "ELIMINATED",
  animationFrame?: (f: () => void) => void,
  recognitionsPerPool?: number,
  recognizerStartMs = 0,
) {
  const posted: { type: string; [k: string]: unknown }[] = [];
  const lines: string[] = [];
  const log = {
    info: (...a: unknown[]) => void lines.push(a.join(" ")),
    warn: (...a: unknown[]) => void lines.push(`WARN ${a.join(" ")}`),
    error: (...a: unknown[]) => void lines.push(`ERROR ${a.join(" ")}`),
    success: (m: string) => void lines.push(`${m} ✔️`),
  };
  const canvases: FakeCanvas[] = [];
  let reads = 0;
  const terminated: number[] = [];
  let made = 0;
  const backend: OcrBackend = {
    createScheduler: () => ({
      addRecognizer: () => undefined,
      recognize: async (image: Blob): Promise<OcrPage> => {
        await new Promise((r) => setTimeout(r, 100));
        const text = read(reads++, (image as Blob & { from?: string }).from);
        return { text, confidence: 90, blocks: text ? [{ text, bbox: { x0: 0, y0: 0, x1: 1, y1: 1 } }] : [] };
      },
      terminate: async () => undefined,
    }),
    createRecognizer: async () => {
      const n = made++;
      if (recognizerStartMs > 0 && n >= 2) await new Promise((r) => setTimeout(r, recognizerStartMs));
      return { terminate: async () => void terminated.push(n) };
    },
  };
  let ids = 0;
  const engine = createTriggerEngine({
    post: (m) => void posted.push(m as never),
    newCanvas: () => {
      const c = new FakeCanvas();
      canvases.push(c);
      return c as unknown as OffscreenCanvas;
    },
    backend,
    log,
    newId: () => `stream-${++ids}`,
    now: () => Date.now(),
    setTimeout: (f, ms) => setTimeout(f, ms),
    animationFrame: animationFrame ?? ((f) => void setTimeout(f, 16)),
    recognitionsPerPool,
  });
  const of = (type: string) => posted.filter((m) => m.type === type);
  return { engine, posted, of, lines, canvases, terminated, made: () => made, recognitions: () => reads };
}

// A playing picture: a new frame now and every 250 ms, its time running from `start`.
function play(s: ReturnType<typeof setup>, start: number) {
  let t = start;
  s.engine.setFrameInWorker(frame(), t);
  const timer = setInterval(() => s.engine.setFrameInWorker(frame(), (t += 0.25)), 250);
  return () => clearInterval(timer);
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeCanvas.pixel = 255;
});
afterEach(() => void vi.useRealTimers());

describe("trigger loops", () => {
  test("a matching trigger is cropped, filtered and read once a second, and posts clip with the frame's time", async () => {
    const s = setup();
    await s.engine.initTesseractInWorker("eng", 2);
    s.engine.setTriggersInWorker([trigger("kill", "elim")]);
    s.engine.setFrameStreamInWorker(1920, 1080);
    const stop = play(s, 41.5);
    await vi.advanceTimersByTimeAsync(3500);
    stop();
    // Turns at 0.1, 1.1, 2.1 and 3.1 s (the first frame was looked for after 0.1 s); the
    // regex carries "g", yet every turn matches.
    expect(s.recognitions()).toBe(4);
    expect(s.of("clip")).toEqual([41.5, 42.5, 43.5, 44.5].map((frameTime) => ({ type: "clip", triggerId: "kill", text: "ELIMINATED", frameTime })));
    expect(s.of("ocr")[0]).toMatchObject({ type: "ocr", triggerId: "kill", text: "ELIMINATED", page: { confidence: 90 }, time: 100, pattern: "elim", matched: true });
    expect(s.lines.filter((l) => l === "trigger kill matched! 🎉")).toHaveLength(4);
    // The crop of 10 % × 10 % at (50 %, 50 %): drawn 1:1 into a 192 × 108 canvas.
    const [crop, filter] = s.canvases as [FakeCanvas, FakeCanvas];
    expect(crop.drawn[0]!.slice(1)).toEqual([960, 540, 192, 108, 0, 0, 192, 108]);
    expect([filter.width, filter.height]).toEqual([192, 108]);
    // White pixels against a white target are black; alpha as it was.
    expect([...filter.put!.data.subarray(0, 4)]).toEqual([0, 0, 0, 255]);
  });

  test("a picture the filter leaves all white is answered as no text without the recogniser", async () => {
    const s = setup();
    await s.engine.initTesseractInWorker("eng", 2);
    // Black pixels are far from the white target: all white after the filter. A trigger
    // without a filter reads the crop as it is, which is not white.
    FakeCanvas.pixel = 0;
    s.engine.setTriggersInWorker([trigger("kill", "elim"), trigger("raw", "elim", { filters: [] })]);
    s.engine.setFrameStreamInWorker(1920, 1080);
    const stop = play(s, 3);
    await vi.advanceTimersByTimeAsync(2500);
    stop();
    const ocr = (id: string) => s.of("ocr").filter((m) => m.triggerId === id);
    expect(ocr("kill")).toHaveLength(3);
    expect(ocr("kill")[0]).toMatchObject({ text: "", page: { text: "", confidence: 0, blocks: [] } });
    // Only the unfiltered trigger reached the recogniser, once a turn.
    expect(s.recognitions()).toBe(3);
    expect(ocr("raw").map((m) => m.text)).toEqual(["ELIMINATED", "ELIMINATED", "ELIMINATED"]);
    expect(s.of("clip").map((m) => m.triggerId)).toEqual(["raw", "raw", "raw"]);
  });

  test("an invalid expression logs once per compilation and never clips, while ocr goes on", async () => {
    const s = setup();
    const bad = trigger("bad", "(unclosed");
    s.engine.setTriggersInWorker([bad]);
    s.engine.setFrameStreamInWorker(1280, 720);
    const stop = play(s, 1);
    await vi.advanceTimersByTimeAsync(4500);
    const regexErrors = () => s.lines.filter((l) => l.startsWith("ERROR [regex] "));
    expect(regexErrors()).toHaveLength(1);
    expect(s.of("ocr").length).toBeGreaterThanOrEqual(4);
    expect(s.of("clip")).toEqual([]);
    s.engine.updateTriggerInWorker({ ...bad, title: "edited" });
    s.engine.setTriggersInWorker([bad]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(regexErrors()).toHaveLength(3);
    expect(s.of("clip")).toEqual([]);
    // A mended expression clips again.
    s.engine.updateTriggerInWorker(trigger("bad", "elim"));
    await vi.advanceTimersByTimeAsync(1000);
    stop();
    expect(s.of("clip").length).toBeGreaterThan(0);
  });

  test("a picture that does not change is read once, and again after an edit or a new pool", async () => {
    const s = setup();
    const kill = trigger("kill", "elim");
    s.engine.setTriggersInWorker([kill]);
    s.engine.setFrameStreamInWorker(1920, 1080);
    s.engine.setFrameInWorker(frame(), 8.6);
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.recognitions()).toBe(1);
    s.engine.updateTriggerInWorker({ ...kill, filters: [{ type: "threshold", r: 255, g: 255, b: 255, threshold: 30 }] });
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.recognitions()).toBe(2);
    await s.engine.initTesseractInWorker("eng", 1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.recognitions()).toBe(3);
    s.engine.setFrameInWorker(frame(), 8.8);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.recognitions()).toBe(4);
    expect(s.of("clip").map((c) => c.frameTime)).toEqual([8.6, 8.6, 8.6, 8.8]);
  });

  test("replacing the stream ends the old stream's loops after their turn", async () => {
    const s = setup();
    s.engine.setTriggersInWorker([trigger("a", "x"), trigger("b", "y")]);
    s.engine.setFrameStreamInWorker(1920, 1080);
    let stop = play(s, 0);
    await vi.advanceTimersByTimeAsync(1500);
    const first = s.recognitions();
    for (let i = 0; i < 3; i++) {
      stop();
      s.engine.setFrameStreamInWorker(1920, 1080);
      stop = play(s, i);
    }
    const before = s.recognitions();
    await vi.advanceTimersByTimeAsync(5000);
    stop();
    // Two triggers, one loop each: about two recognitions a second, not eight.
    expect(first).toBe(4);
    expect(s.recognitions() - before).toBeLessThanOrEqual(12);
    expect(s.recognitions() - before).toBeGreaterThanOrEqual(10);
    // Without a stream every loop ends.
    s.engine.clearVideoStreamInWorker();
    await vi.advanceTimersByTimeAsync(1200);
    const after = s.recognitions();
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.recognitions()).toBe(after);
  });

  test("subscriptions are kept, added and dropped by trigger id", async () => {
    const s = setup();
    s.engine.setTriggersInWorker([trigger("a", "x"), trigger("b", "y")]);
    s.engine.setTriggersInWorker([trigger("b", "z"), trigger("c", "w")]);
    expect(s.lines.filter((l) => l.startsWith("adding a new trigger"))).toEqual([
      "adding a new trigger a", "adding a new trigger b", "adding a new trigger c",
    ]);
    expect(s.lines.filter((l) => l.startsWith("set triggers"))).toEqual(["set triggers (2)", "set triggers (2)"]);
    // b kept its canvases: six made, not eight.
    expect(s.canvases).toHaveLength(6);
    expect(() => s.engine.setModeInWorker("a", "preview")).toThrow("no subscription for trigger a");
    const canvas = new FakeCanvas() as unknown as OffscreenCanvas;
    s.engine.setCropCanvasInWorker("c", canvas);
    s.engine.setFrameStreamInWorker(100, 100);
    s.engine.setFrameInWorker(frame(), 0);
    await vi.advanceTimersByTimeAsync(150);
    expect((canvas as unknown as FakeCanvas).drawn).toHaveLength(1);
  });

  test("only the newest frame is kept", () => {
    const s = setup();
    const early = frame("early");
    s.engine.setFrameInWorker(early, 0);
    expect(early.close).toHaveBeenCalledTimes(1);
    s.engine.setFrameStreamInWorker(10, 10);
    const [a, b] = [frame("a"), frame("b")];
    s.engine.setFrameInWorker(a, 1);
    expect(a.close).not.toHaveBeenCalled();
    s.engine.setFrameInWorker(b, 2);
    expect(a.close).toHaveBeenCalledTimes(1);
    s.engine.setFrameStreamInWorker(20, 20);
    expect(b.close).toHaveBeenCalledTimes(1);
  });

  test("a stream of video frames is read to its end, keeping only the newest", async () => {
    const s = setup();
    s.engine.setTriggersInWorker([trigger("a", "elim")]);
    const frames = [1, 2, 3].map((n) => Object.assign(frame(`f${n}`), { timestamp: n * 1_000_000 }));
    let i = 0;
    const readable = new ReadableStream<VideoFrame>({
      pull: async (c) => {
        await new Promise((r) => setTimeout(r, 400));
        if (i < frames.length) c.enqueue(frames[i++] as unknown as VideoFrame);
        else c.close();
      },
    });
    s.engine.setVideoStreamInWorker(readable, 1920, 1080);
    await vi.advanceTimersByTimeAsync(3000);
    expect(s.lines).toContain("reading video stream");
    expect(s.lines).toContain("finished reading video stream");
    expect(frames.map((f) => f.close.mock.calls.length)).toEqual([1, 1, 1]);
    expect(s.of("clip").map((c) => c.frameTime)).toContain(1);
  });
});

describe("preview mode", () => {
  test("empty readings are not re-posted and the loop reads what the preview drew", async () => {
    const texts = ["", "", "GG", "", ""];
    const s = setup((n) => texts[n] ?? "");
    s.engine.setTriggersInWorker([trigger("t", "gg")]);
    s.engine.setModeInWorker("t", "preview");
    s.engine.setFrameStreamInWorker(1920, 1080);
    const stop = play(s, 3);
    await vi.advanceTimersByTimeAsync(4500);
    stop();
    expect(s.lines).toContain("set mode preview (t)");
    // "" "" skipped, "GG" posted, the first "" after it posted (the text changed), then quiet.
    expect(s.of("ocr").map((m) => m.text)).toEqual(["GG", ""]);
    expect(s.of("clip")).toHaveLength(1);
    // The preview redraws far more often than once a second.
    expect((s.canvases[0] as FakeCanvas).drawn.length).toBeGreaterThan(50);
    s.engine.setModeInWorker("t", "background");
    const drawn = (s.canvases[0] as FakeCanvas).drawn.length;
    await vi.advanceTimersByTimeAsync(2000);
    expect((s.canvases[0] as FakeCanvas).drawn.length - drawn).toBeLessThanOrEqual(3);
  });
});

describe("preview mode of a paused picture", () => {
  // The preview's animation frames come when the page paints, not on the worker's clock: a
  // turn can come between a new frame and the preview's next drawing of it.
  function painter() {
    let queued: (() => void)[] = [];
    return {
      animationFrame: (f: () => void) => void queued.push(f),
      paint() {
        const now = queued;
        queued = [];
        now.forEach((f) => f());
      },
    };
  }

  test("a frame the preview has not drawn yet when the turn comes is read once it is drawn", async () => {
    const p = painter();
    const s = setup((_, from) => (from === "banner" ? "ELIMINATED" : ""), p.animationFrame);
    s.engine.setTriggersInWorker([trigger("kill", "elim")]);
    s.engine.setModeInWorker("kill", "preview");
    s.engine.setFrameStreamInWorker(1920, 1080);
    s.engine.setFrameInWorker(frame("before the seek"), 0);
    p.paint();
    await vi.advanceTimersByTimeAsync(1500);
    expect(s.recognitions()).toBe(1);
    // The seek's frame arrives; the picture is held there and no other frame follows. The
    // next turn comes before the page paints: the preview still shows the earlier picture.
    s.engine.setFrameInWorker(frame("banner"), 8.6);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.of("ocr")).toEqual([]);
    // Then the page paints as usual: the banner is drawn, read and clipped, once, and the
    // earlier picture was read only once.
    for (let i = 0; i < 200; i++) {
      p.paint();
      await vi.advanceTimersByTimeAsync(16);
    }
    expect(s.of("ocr").map((m) => m.text)).toEqual(["ELIMINATED"]);
    expect(s.of("clip")).toEqual([{ type: "clip", triggerId: "kill", text: "ELIMINATED", frameTime: 8.6 }]);
    expect(s.recognitions()).toBe(2);
  });

  test("canvases handed over are read once the preview has drawn into them, not before", async () => {
    const p = painter();
    const s = setup((_, from) => (from === "banner" ? "ELIMINATED" : ""), p.animationFrame);
    s.engine.setTriggersInWorker([trigger("kill", "elim")]);
    s.engine.setFrameStreamInWorker(1920, 1080);
    s.engine.setFrameInWorker(frame("banner"), 8.6);
    await vi.advanceTimersByTimeAsync(1500);
    expect(s.of("ocr").map((m) => m.text)).toEqual(["ELIMINATED"]);
    // The editor opens the trigger: its canvases and the preview mode arrive, and a turn
    // comes before the page paints.
    s.engine.setCropCanvasInWorker("kill", new FakeCanvas() as unknown as OffscreenCanvas);
    s.engine.setFilterCanvasInWorker("kill", new FakeCanvas() as unknown as OffscreenCanvas);
    s.engine.setModeInWorker("kill", "preview");
    await vi.advanceTimersByTimeAsync(1000);
    for (let i = 0; i < 200; i++) {
      p.paint();
      await vi.advanceTimersByTimeAsync(16);
    }
    // The editor shows the banner's reading, not that of an empty canvas.
    expect(s.of("ocr").map((m) => m.text)).toEqual(["ELIMINATED", "ELIMINATED"]);
    expect(s.of("clip").map((c) => c.frameTime)).toEqual([8.6, 8.6]);
  });
});

describe("recogniser pool", () => {
  test("start-up, rebuild and a language that is not bundled", async () => {
    const s = setup();
    await s.engine.initTesseractInWorker();
    await s.engine.initTesseractInWorker("deu", 1);
    expect(s.lines).toEqual([
      "Loading... (eng)",
      "2 workers I N I T I A L I Z E D ✔️",
      "Loading... (deu)",
      'ERROR no language data for "deu" in this build (bundled: eng); using eng',
      "Stopping...",
      "Waiting for 0 jobs to finish...",
      "Stopped.",
      "1 worker I N I T I A L I Z E D ✔️",
    ]);
    expect(s.terminated).toEqual([0, 1]);
    expect(s.of("ocr-ready")).toEqual([
      { type: "ocr-ready", language: "eng", count: 2 },
      { type: "ocr-ready", language: "eng", count: 1 },
    ]);
  });

  test("a rebuild waits for recognitions in flight; with no recogniser the loop warns", async () => {
    const s = setup();
    s.engine.setTriggersInWorker([trigger("t", "x")]);
    s.engine.setFrameStreamInWorker(100, 100);
    s.engine.setFrameInWorker(frame(), 0);
    await vi.advanceTimersByTimeAsync(150);
    // The first turn started the default pool and is now reading.
    const rebuild = s.engine.initTesseractInWorker("eng", 0);
    await vi.advanceTimersByTimeAsync(200);
    await rebuild;
    expect(s.lines).toContain("Waiting for 1 jobs to finish...");
    expect(s.of("ocr")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.lines).toContain("WARN no tesseract workers");
  });

  test("a worn pool is replaced by a fresh one started beside it; readings never wait", async () => {
    // Recognisers keep memory from every reading until they end: a pool that is never
    // replaced grows the web process for as long as triggers run. Starting the fresh one
    // takes a while (language data), and a banner may be on screen meanwhile.
    const s = setup(undefined, undefined, 5, 1500);
    await s.engine.initTesseractInWorker("eng", 2);
    s.engine.setTriggersInWorker([trigger("a", "elim"), trigger("b", "elim")]);
    s.engine.setFrameStreamInWorker(1920, 1080);
    const stop = play(s, 0);
    await vi.advanceTimersByTimeAsync(2500);
    // Two readings a turn: the fifth asked for a fresh pool, and the worn one read on.
    expect(s.made()).toBe(3);
    expect(s.recognitions()).toBeGreaterThanOrEqual(6);
    expect(s.terminated).toEqual([]);
    await vi.advanceTimersByTimeAsync(3000);
    // The fresh pool took over, the worn one ended after its last reading.
    expect(s.made()).toBe(4);
    expect(s.terminated).toEqual([0, 1]);
    expect(s.lines).toContain("2 workers renewed");
    await vi.advanceTimersByTimeAsync(4000);
    stop();
    // Readings went on every second throughout: no turn waited for a start-up.
    expect(s.recognitions()).toBeGreaterThanOrEqual(18);
    expect(s.of("clip").length).toBe(s.recognitions());
    // Readiness is the page's business only when the language or size changes.
    expect(s.of("ocr-ready")).toHaveLength(1);
  });
});
