// What the trigger worker does, apart from the worker's own plumbing: one subscription per
// "ocr" trigger, the newest frame, a loop per trigger that crops, filters and reads the
// frame once a second, the editor's preview mode and the recogniser pool.
//
// Everything outside (canvases, the OCR library, timers, posting) comes in through
// EngineDeps, so the behaviour runs the same in the worker and in unit tests. All of it
// runs on the worker's one thread; nothing here is shared with the page but messages.
import type { FilterDefinition, ThresholdFilter } from "../catalogue/types";
import type { StoredTrigger } from "../storage/types";
import { cropRect } from "./crop";
import { thresholdPixels } from "./filter";
import type { ClipNotification, OcrNotification, OcrPage, WorkerMode } from "./types";
import { BUNDLED_LANGUAGES, DEFAULT_LANGUAGE } from "./languages";

// A frame the worker can draw; it owns it and closes it when a newer one arrives.
export type WorkerFrame = CanvasImageSource & { close(): void };

// One recogniser of the pool (a tesseract.js worker in the page).
export interface Recognizer {
  terminate(): Promise<void>;
}

// Hands each recognition to a free recogniser.
export interface OcrScheduler {
  addRecognizer(r: Recognizer): void;
  recognize(image: Blob): Promise<OcrPage>;
  terminate(): Promise<void>;
}

export interface OcrBackend {
  createScheduler(): OcrScheduler;
  // A recogniser with `language` loaded and initialised; `onError` gets its later failures.
  createRecognizer(language: string, onError: (err: unknown) => void): Promise<Recognizer>;
}

export interface EngineLog {
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
  success(message: string): void;
}

export interface EngineDeps {
  post(message: OcrNotification | ClipNotification | OcrReadyNotification): void;
  newCanvas(): OffscreenCanvas;
  backend: OcrBackend;
  log: EngineLog;
  newId(): string;
  now(): number;
  setTimeout(f: () => void, ms: number): unknown;
  // The next animation frame (a short timer where the worker has none).
  animationFrame(f: () => void): void;
  // Readings a pool makes before it is replaced by a fresh one (RECOGNITIONS_PER_POOL).
  recognitionsPerPool?: number;
}

// Posted when a pool start-up has finished: the page's recogniser readiness.
export interface OcrReadyNotification {
  type: "ocr-ready";
  language: string;
  count: number;
}

interface Subscription {
  mode: WorkerMode;
  trigger: StoredTrigger;
  cropCanvas: OffscreenCanvas;
  filterCanvas: OffscreenCanvas;
  regex: RegExp | undefined;
  filterImageData: ImageData | undefined;
  lastRecognizedText: string;
  // What the crop canvas and the filter canvas show now: set by whoever drew them (the
  // turn in background mode, the preview's animation-frame loops in preview mode).
  cropped?: Drawing;
  filtered?: Drawing;
  // Preview loops run while this is the token they were started with.
  previewToken: number;
  // What the last reading was made of: the same drawing read the same way again gives the
  // same answer, so it is not read again.
  lastRead?: readonly unknown[];
}

// What a canvas's pixels were made of: a frame (and its time), cropped with one version of
// the trigger and filtered with another (the same one unless an edit came in between),
// drawn into that canvas. In preview mode the drawing lags the newest frame by up to an
// animation frame, and a reading is keyed by the drawing it read, not by the newest frame:
// otherwise a paused picture that arrived just before a turn would be taken as read while
// the canvas still held the picture before it, and never be read.
interface Drawing {
  frame: WorkerFrame;
  time: number;
  cropTrigger: StoredTrigger;
  filterTrigger: StoredTrigger;
  canvas: OffscreenCanvas;
}

interface VideoStream {
  id: string;
  width: number;
  height: number;
  readable?: ReadableStream<VideoFrame>;
}

interface CurrentFrame {
  image: WorkerFrame;
  time: number;
  streamId: string;
}

export const POOL_SIZE = 2;
// A tesseract.js recogniser's memory grows with every reading and is given back only when
// it ends (about 25 KiB a reading: with 14 triggers read once a second, 20 MiB a minute of
// the web process). A fresh pool, same language and size, is therefore started beside it
// after this many readings (a minute or two of a full configuration) and takes over.
export const RECOGNITIONS_PER_POOL = 1000;
export const RUNS_PER_SECOND = 1;
// How often a loop looks for the first frame of a new stream.
const FIRST_FRAME_POLL_MS = 100;

function thresholdOf(filters: FilterDefinition[] | undefined): ThresholdFilter | undefined {
  const first = filters?.[0];
  return first && first.type === "threshold" ? first : undefined;
}

const byte = (v: number) => Math.min(255, Math.max(0, Math.trunc(Number(v)) || 0));

function context(canvas: OffscreenCanvas): OffscreenCanvasRenderingContext2D {
  const ctx = canvas.getContext("2d", { willReadFrequently: true }) as OffscreenCanvasRenderingContext2D | null;
  if (!ctx) throw new Error("no 2d context");
  // A canvas's size change resets its state, so this is set before every drawing.
  ctx.imageSmoothingEnabled = false;
  return ctx;
}

export interface TriggerEngine {
  setTriggersInWorker(triggers: StoredTrigger[]): void;
  updateTriggerInWorker(trigger: StoredTrigger): void;
  setVideoStreamInWorker(readable: ReadableStream<VideoFrame>, width: number, height: number): void;
  // The frame-interface path: a new stream of frames of this size (answers its id), then
  // frames pushed one by one (only the newest is kept), then its end.
  setFrameStreamInWorker(width: number, height: number): string;
  setFrameInWorker(frame: WorkerFrame, time: number): void;
  clearVideoStreamInWorker(): void;
  setCropCanvasInWorker(triggerId: string, canvas?: OffscreenCanvas): void;
  setFilterCanvasInWorker(triggerId: string, canvas?: OffscreenCanvas): void;
  setModeInWorker(triggerId: string, mode: WorkerMode): void;
  initTesseractInWorker(language?: string, count?: number): Promise<void>;
}

export function createTriggerEngine(deps: EngineDeps): TriggerEngine {
  const { log } = deps;
  let subscriptions: Subscription[] = [];
  let videoStream: VideoStream | undefined;
  let curFrame: CurrentFrame | undefined;
  const pool: {
    scheduler?: OcrScheduler;
    recognizers: Recognizer[];
    pending: Set<Promise<unknown>>;
    starting?: Promise<void>;
    // Counts start-ups: a new pool (another language) reads an unchanged frame again.
    generation: number;
    // What the pool was started with, and the readings it has made since.
    language: string;
    count: number;
    readings: number;
  } = { recognizers: [], pending: new Set(), generation: 0, language: DEFAULT_LANGUAGE, count: POOL_SIZE, readings: 0 };
  const recognitionsPerPool = deps.recognitionsPerPool ?? RECOGNITIONS_PER_POOL;

  const find = (id: string) => subscriptions.find((s) => s.trigger.id === id);

  function compile(trigger: StoredTrigger): RegExp | undefined {
    const source = trigger.parser?.regex;
    if (typeof source !== "string") return undefined;
    try {
      return new RegExp(source, "igm");
    } catch (err) {
      log.error(`[regex] ${err instanceof Error ? err.message : String(err)}`);
      return undefined;
    }
  }

  function closeFrame() {
    curFrame?.image.close();
    curFrame = undefined;
  }

  // ---- crop and filter ----

  function crop(sub: Subscription) {
    const frame = curFrame;
    const stream = videoStream;
    if (!frame || !stream) return;
    const trigger = sub.trigger;
    const cf = trigger.cropFunction;
    const canvas = sub.cropCanvas;
    if (cf) {
      const r = cropRect(cf, stream.width, stream.height);
      canvas.width = r.width;
      canvas.height = r.height;
      if (canvas.width !== 0 && canvas.height !== 0) context(canvas).drawImage(frame.image, r.x, r.y, r.width, r.height, 0, 0, r.width, r.height);
    }
    sub.cropped = { frame: frame.image, time: frame.time, cropTrigger: trigger, filterTrigger: trigger, canvas };
  }

  function filter(sub: Subscription) {
    const { width, height } = sub.cropCanvas;
    const canvas = sub.filterCanvas;
    // What the crop canvas shows, unless it is a new one not drawn into yet.
    const source = sub.cropped?.canvas === sub.cropCanvas ? sub.cropped : undefined;
    canvas.width = width;
    canvas.height = height;
    sub.filtered = source && { ...source, filterTrigger: sub.trigger, canvas };
    if (width === 0 || height === 0) return;
    const data = context(sub.cropCanvas).getImageData(0, 0, width, height);
    const t = thresholdOf(sub.trigger.filters);
    // A trigger without a colour filter is read as cropped.
    if (t) thresholdPixels(data.data, { r: byte(t.r), g: byte(t.g), b: byte(t.b), threshold: Number(t.threshold) });
    sub.filterImageData = data;
    context(sub.filterCanvas).putImageData(data, 0, 0);
  }

  // ---- recognition ----

  // Whether the pixels the filter put into `canvas` are all white (opaque).
  function blank(data: ImageData | undefined, canvas: OffscreenCanvas): boolean {
    if (!data || data.width !== canvas.width || data.height !== canvas.height) return false;
    const bytes = data.data;
    if (bytes.byteOffset % 4 === 0) {
      const words = new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength >> 2);
      for (let i = 0; i < words.length; i++) if (words[i] !== 0xffffffff) return false;
      return true;
    }
    for (let i = 0; i < bytes.length; i++) if (bytes[i] !== 255) return false;
    return true;
  }

  // What a reading of this drawing is keyed by.
  const readKey = (sub: Subscription, d: Omit<Drawing, "time">) => [d.frame, d.cropTrigger, d.filterTrigger, d.canvas, sub.mode, pool.generation];
  const sameKey = (a: readonly unknown[] | undefined, b: readonly unknown[]) => a?.length === b.length && b.every((v, i) => a[i] === v);

  // Reads what the filter canvas shows now, unless nothing has been drawn into it yet or
  // the same drawing was read the same way before.
  async function recognise(sub: Subscription): Promise<void> {
    if (pool.starting) await pool.starting;
    if (!pool.scheduler) await initTesseractInWorker();
    if (pool.recognizers.length === 0 || !pool.scheduler) {
      log.warn("no tesseract workers");
      return;
    }
    const canvas = sub.filterCanvas;
    const drawn = sub.filtered;
    if (!drawn || drawn.canvas !== canvas) return;
    // The key, the frame's time and the pixels are taken together, with no wait between.
    const read = readKey(sub, drawn);
    if (sameKey(sub.lastRead, read)) return;
    if (canvas.width === 0 || canvas.height === 0) {
      sub.lastRead = read;
      return;
    }
    const frameTime = drawn.time;
    const started = deps.now();
    let page: OcrPage;
    if (blank(sub.filterImageData, canvas)) {
      // An all-white picture reads as no text; the recogniser says so too, after a page
      // analysis that costs about as much as a real reading.
      page = { text: "", confidence: 0, blocks: [] };
    } else {
      // A canvas encodes a type it does not support as PNG.
      const image = await canvas.convertToBlob({ type: "image/x-dcraw" });
      const job = pool.scheduler.recognize(image);
      pool.pending.add(job);
      try {
        page = await job;
      } finally {
        pool.pending.delete(job);
        // A worn pool is replaced once; readings go on with it until the new one is up.
        if (++pool.readings >= recognitionsPerPool) void renewPool();
      }
    }
    const text = page.text;
    const time = deps.now() - started;
    const regex = sub.regex;
    // The expression carries the "g" flag: a test starts where the last one ended.
    if (regex) regex.lastIndex = 0;
    const matched = regex !== undefined && regex.test(text);
    const pattern = sub.trigger.parser?.regex ?? "";
    const notification: OcrNotification = { type: "ocr", triggerId: sub.trigger.id, text, page, time, pattern, matched };
    if (!(sub.mode === "preview" && !text && !sub.lastRecognizedText)) deps.post(notification);
    sub.lastRecognizedText = text;
    sub.lastRead = read;
    if (matched && text) {
      log.info(`trigger ${sub.trigger.id} matched! 🎉`);
      deps.post({ type: "clip", triggerId: sub.trigger.id, text, frameTime });
    }
  }

  // ---- loops ----

  // Ends when the stream is replaced or the subscription is gone (a trigger dropped and
  // added again gets a new subscription and a loop of its own).
  function startLoop(sub: Subscription, streamId: string) {
    const turn = async () => {
      if (!videoStream || find(sub.trigger.id) !== sub || videoStream.id !== streamId) return;
      // Nothing to read before the stream's first frame: look again shortly.
      if (!curFrame || curFrame.streamId !== streamId) {
        deps.setTimeout(() => void turn(), FIRST_FRAME_POLL_MS);
        return;
      }
      const started = deps.now();
      try {
        // The pool first: a reading is keyed by the pool that made it.
        if (pool.starting) await pool.starting;
        if (!pool.scheduler) await initTesseractInWorker();
      } catch (err) {
        log.error(err instanceof Error ? err.message : err);
      }
      if (!curFrame || curFrame.streamId !== streamId) {
        deps.setTimeout(() => void turn(), FIRST_FRAME_POLL_MS);
        return;
      }
      try {
        // In background mode the turn draws the newest frame itself, unless that very
        // drawing was read already; in preview mode it reads what the preview drew last.
        if (sub.mode !== "preview") {
          const next = { frame: curFrame.image, cropTrigger: sub.trigger, filterTrigger: sub.trigger, canvas: sub.filterCanvas };
          if (!sameKey(sub.lastRead, readKey(sub, next))) {
            crop(sub);
            filter(sub);
          }
        }
        await recognise(sub);
      } catch (err) {
        log.error(err instanceof Error ? err.message : err);
      }
      const elapsed = deps.now() - started;
      deps.setTimeout(() => void turn(), Math.max(0, 1000 / RUNS_PER_SECOND - elapsed));
    };
    void turn();
  }

  function startPreview(sub: Subscription) {
    const stream = videoStream;
    if (!stream) return;
    const token = ++sub.previewToken;
    const live = () => sub.mode === "preview" && sub.previewToken === token && videoStream?.id === stream.id && find(sub.trigger.id) === sub;
    const loop = (draw: (s: Subscription) => void) => {
      const frame = () => {
        if (!live()) return;
        try {
          draw(sub);
        } catch (err) {
          log.error(err instanceof Error ? err.message : err);
        }
        deps.animationFrame(frame);
      };
      deps.animationFrame(frame);
    };
    loop(crop);
    loop(filter);
  }

  function installStream(stream: VideoStream) {
    videoStream = stream;
    closeFrame();
    for (const sub of subscriptions) {
      startLoop(sub, stream.id);
      if (sub.mode === "preview") startPreview(sub);
    }
  }

  async function readFrames(id: string) {
    log.info("reading video stream");
    const stream = videoStream;
    if (!stream?.readable) {
      log.error("no video stream");
      return;
    }
    if (stream.id !== id) {
      log.info("video stream changed");
      return;
    }
    const reader = stream.readable.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (videoStream?.id !== id) {
          value.close();
          break;
        }
        const previous = curFrame;
        curFrame = { image: value, time: value.timestamp / 1e6, streamId: id };
        previous?.image.close();
      }
    } finally {
      if (curFrame?.streamId === id) closeFrame();
      reader.releaseLock();
      log.info("finished reading video stream");
    }
  }

  // ---- the pool ----

  async function startPool(language: string, count: number) {
    log.info(`Loading... (${language})`);
    if (!BUNDLED_LANGUAGES.includes(language)) {
      log.error(`no language data for "${language}" in this build (bundled: ${BUNDLED_LANGUAGES.join(", ")}); using ${DEFAULT_LANGUAGE}`);
      language = DEFAULT_LANGUAGE;
    }
    if (pool.scheduler) {
      log.info("Stopping...");
      log.info(`Waiting for ${pool.pending.size} jobs to finish...`);
      await Promise.allSettled([...pool.pending]);
      await Promise.allSettled(pool.recognizers.map((r) => r.terminate()));
      await pool.scheduler.terminate().catch(() => undefined);
      pool.scheduler = undefined;
      pool.recognizers = [];
      log.info("Stopped.");
    }
    const scheduler = deps.backend.createScheduler();
    pool.scheduler = scheduler;
    pool.generation++;
    pool.language = language;
    pool.count = count;
    pool.readings = 0;
    for (let i = 0; i < count; i++) {
      const r = await deps.backend.createRecognizer(language, (err) => log.error(err instanceof Error ? err.message : err));
      scheduler.addRecognizer(r);
      pool.recognizers.push(r);
    }
    log.success(`${count} ${count === 1 ? "worker" : "workers"} I N I T I A L I Z E D`);
    deps.post({ type: "ocr-ready", language, count });
  }

  // Replaces a worn pool by a fresh one of the same language and size, started beside it:
  // readings never wait for it. The same answers are expected, so what was read stays read.
  // A start-up asked for meanwhile (another language) wins, and the fresh pool is dropped.
  let renewing = false;
  async function renewPool() {
    if (renewing || pool.starting || !pool.scheduler) return;
    renewing = true;
    const { language, count, generation } = pool;
    const scheduler = deps.backend.createScheduler();
    const recognizers: Recognizer[] = [];
    const drop = async () => {
      await Promise.allSettled(recognizers.map((r) => r.terminate()));
      await scheduler.terminate().catch(() => undefined);
    };
    try {
      for (let i = 0; i < count; i++) {
        const r = await deps.backend.createRecognizer(language, (err) => log.error(err instanceof Error ? err.message : err));
        recognizers.push(r);
        scheduler.addRecognizer(r);
      }
      if (pool.starting || pool.generation !== generation || !pool.scheduler) {
        await drop();
        return;
      }
      const worn = { scheduler: pool.scheduler, recognizers: pool.recognizers, pending: [...pool.pending] };
      pool.scheduler = scheduler;
      pool.recognizers = recognizers;
      pool.pending = new Set();
      pool.readings = 0;
      log.info(`${count} ${count === 1 ? "worker" : "workers"} renewed`);
      // The worn pool ends once the readings it was given are done.
      await Promise.allSettled(worn.pending);
      await Promise.allSettled(worn.recognizers.map((r) => r.terminate()));
      await worn.scheduler.terminate().catch(() => undefined);
    } catch (err) {
      log.error(err instanceof Error ? err.message : err);
      await drop();
    } finally {
      renewing = false;
    }
  }

  async function initTesseractInWorker(language: string = DEFAULT_LANGUAGE, count: number = POOL_SIZE) {
    // Start-ups run one after another; a recognition waits for the one in progress.
    const previous = pool.starting ?? Promise.resolve();
    const run = previous.catch(() => undefined).then(() => startPool(language, count));
    pool.starting = run;
    try {
      await run;
    } finally {
      if (pool.starting === run) pool.starting = undefined;
    }
  }

  // ---- the functions ----

  return {
    setTriggersInWorker(triggers) {
      log.info(`set triggers (${triggers.length})`);
      const next: Subscription[] = [];
      const started: Subscription[] = [];
      for (const trigger of triggers) {
        const kept = find(trigger.id);
        if (kept) {
          kept.trigger = trigger;
          kept.regex = compile(trigger);
          next.push(kept);
          continue;
        }
        log.info(`adding a new trigger ${trigger.id}`);
        const sub: Subscription = {
          mode: "background",
          trigger,
          cropCanvas: deps.newCanvas(),
          filterCanvas: deps.newCanvas(),
          regex: compile(trigger),
          filterImageData: undefined,
          lastRecognizedText: "",
          previewToken: 0,
        };
        next.push(sub);
        started.push(sub);
      }
      subscriptions = next;
      if (videoStream) for (const sub of started) startLoop(sub, videoStream.id);
    },

    updateTriggerInWorker(trigger) {
      const sub = find(trigger.id);
      if (!sub) return;
      sub.trigger = trigger;
      sub.regex = compile(trigger);
    },

    setVideoStreamInWorker(readable, width, height) {
      const id = deps.newId();
      installStream({ id, width, height, readable });
      deps.setTimeout(() => void readFrames(id).catch((err) => log.error(err instanceof Error ? err.message : err)), 0);
    },

    setFrameStreamInWorker(width, height) {
      const id = deps.newId();
      installStream({ id, width, height });
      return id;
    },

    setFrameInWorker(frame, time) {
      if (!videoStream || videoStream.readable) {
        frame.close();
        return;
      }
      const previous = curFrame;
      curFrame = { image: frame, time, streamId: videoStream.id };
      previous?.image.close();
    },

    clearVideoStreamInWorker() {
      videoStream = undefined;
      closeFrame();
    },

    setCropCanvasInWorker(triggerId, canvas) {
      const sub = find(triggerId);
      if (!sub) throw new Error(`no subscription for trigger ${triggerId}`);
      sub.cropCanvas = canvas ?? deps.newCanvas();
    },

    setFilterCanvasInWorker(triggerId, canvas) {
      const sub = find(triggerId);
      if (!sub) throw new Error(`no subscription for trigger ${triggerId}`);
      sub.filterCanvas = canvas ?? deps.newCanvas();
    },

    setModeInWorker(triggerId, mode) {
      log.info(`set mode ${mode} (${triggerId})`);
      const sub = find(triggerId);
      if (!sub) throw new Error(`no subscription for trigger ${triggerId}`);
      sub.mode = mode;
      if (mode === "preview") startPreview(sub);
    },

    initTesseractInWorker,
  };
}
