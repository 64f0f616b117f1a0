// What the trigger worker does, apart from the worker's own plumbing: one subscription per
// "ocr" trigger and the newest frame, here; the loop per trigger that crops, filters and
// reads the frame once a second (reading.ts), the editor's preview mode (preview.ts) and
// the recogniser pool (pool.ts).
//
// Everything outside (canvases, the OCR library, timers, posting) comes in through
// EngineDeps, so the behaviour runs the same in the worker and in unit tests. All of it
// runs on the worker's one thread; nothing here is shared with the page but messages.
import type { StoredTrigger } from "../storage/types";
import { createRecognizerPool, type OcrBackend, type OcrReadyNotification } from "./pool";
import { createPreviews } from "./preview";
import { createReadingLoops } from "./reading";
import type { CurrentFrame, EngineLog, Subscription, VideoStream, WorkerFrame } from "./state";
import type { ClipNotification, OcrNotification, WorkerMode } from "./types";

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

  const find = (id: string) => subscriptions.find((s) => s.trigger.id === id);
  const state = { stream: () => videoStream, frame: () => curFrame, subscribed: (sub: Subscription) => find(sub.trigger.id) === sub };
  const post = (message: Parameters<EngineDeps["post"]>[0]) => deps.post(message);
  const pool = createRecognizerPool({ backend: deps.backend, log, post, recognitionsPerPool: deps.recognitionsPerPool });
  const loops = createReadingLoops({ state, pool, post, log, now: () => deps.now(), setTimeout: (f, ms) => deps.setTimeout(f, ms) });
  const previews = createPreviews({ state, log, animationFrame: (f) => deps.animationFrame(f) });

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

  function installStream(stream: VideoStream) {
    videoStream = stream;
    closeFrame();
    for (const sub of subscriptions) {
      loops.start(sub, stream.id);
      if (sub.mode === "preview") previews.start(sub);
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
      if (videoStream) for (const sub of started) loops.start(sub, videoStream.id);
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
      if (mode === "preview") previews.start(sub);
    },

    initTesseractInWorker: (language, count) => pool.start(language, count),
  };
}
