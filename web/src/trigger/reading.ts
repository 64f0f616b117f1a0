// The reading loop: once a second for each "ocr" trigger, the newest frame is cropped and
// filtered (in background mode; in preview mode the preview has drawn it) and the filtered
// picture is read by the recogniser pool. Each reading is posted ("ocr"), and so is a
// match of the trigger's pattern ("clip", with the time of the frame it was read from).
import { drawCrop, drawFilter } from "./drawing";
import type { RecognizerPool } from "./pool";
import type { Drawing, EngineLog, EngineState, Subscription } from "./state";
import type { ClipNotification, OcrNotification, OcrPage } from "./types";

export const RUNS_PER_SECOND = 1;
// How often a loop looks for the first frame of a new stream.
const FIRST_FRAME_POLL_MS = 100;

export interface ReadingDeps {
  state: EngineState;
  pool: RecognizerPool;
  post(message: OcrNotification | ClipNotification): void;
  log: EngineLog;
  now(): number;
  setTimeout(f: () => void, ms: number): unknown;
}

export interface ReadingLoops {
  // Starts the loop of `sub` over the stream `streamId`. It ends when the stream is
  // replaced or the subscription is gone.
  start(sub: Subscription, streamId: string): void;
}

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

const sameKey = (a: readonly unknown[] | undefined, b: readonly unknown[]) => a?.length === b.length && b.every((v, i) => a[i] === v);

export function createReadingLoops(deps: ReadingDeps): ReadingLoops {
  const { state, pool, log } = deps;

  // What a reading of this drawing is keyed by.
  const readKey = (sub: Subscription, d: Omit<Drawing, "time">) => [d.frame, d.cropTrigger, d.filterTrigger, d.canvas, sub.mode, pool.generation()];

  // Reads what the filter canvas shows now, unless nothing has been drawn into it yet or
  // the same drawing was read the same way before.
  async function recognise(sub: Subscription): Promise<void> {
    await pool.ready();
    if (!pool.up()) {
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
      page = await pool.recognize(image);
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

  // A trigger dropped and added again gets a new subscription and a loop of its own.
  function start(sub: Subscription, streamId: string) {
    const turn = async () => {
      const stream = state.stream();
      if (!stream || !state.subscribed(sub) || stream.id !== streamId) return;
      // Nothing to read before the stream's first frame: look again shortly.
      if (state.frame()?.streamId !== streamId) {
        deps.setTimeout(() => void turn(), FIRST_FRAME_POLL_MS);
        return;
      }
      const started = deps.now();
      try {
        // The pool first: a reading is keyed by the pool that made it.
        await pool.ready();
      } catch (err) {
        log.error(err instanceof Error ? err.message : err);
      }
      const frame = state.frame();
      if (!frame || frame.streamId !== streamId) {
        deps.setTimeout(() => void turn(), FIRST_FRAME_POLL_MS);
        return;
      }
      try {
        // In background mode the turn draws the newest frame itself, unless that very
        // drawing was read already; in preview mode it reads what the preview drew last.
        if (sub.mode !== "preview") {
          const next = { frame: frame.image, cropTrigger: sub.trigger, filterTrigger: sub.trigger, canvas: sub.filterCanvas };
          if (!sameKey(sub.lastRead, readKey(sub, next))) {
            drawCrop(sub, frame, state.stream());
            drawFilter(sub);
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

  return { start };
}
