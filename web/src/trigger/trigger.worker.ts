// The trigger worker's script (a classic worker). It answers the page's calls with the
// engine's functions and posts "ocr", "clip" and "ocr-ready" notifications.
import { logger } from "../log";
import { newId } from "../storage/ids";
import { createTriggerEngine } from "./engine";
import { addRpcListeners } from "./rpc";
import { createTesseractBackend } from "./tesseract";

const log = logger("trigger worker");
const scope = self as unknown as {
  postMessage(message: unknown): void;
  requestAnimationFrame?: (f: () => void) => number;
};

const engine = createTriggerEngine({
  post: (message) => scope.postMessage(message),
  newCanvas: () => new OffscreenCanvas(1, 1),
  backend: createTesseractBackend(),
  log,
  newId,
  now: () => performance.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  animationFrame: (f) => (scope.requestAnimationFrame ? scope.requestAnimationFrame(f) : setTimeout(f, 16)),
});

addRpcListeners({ ...engine }, (message) => log.error(message));
