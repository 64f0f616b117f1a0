// The trigger worker's script (a classic worker). It answers the page's calls with the
// engine's functions and posts "ocr", "clip" and "ocr-ready" notifications.
import { newId } from "../storage/ids";
import { createTriggerEngine } from "./engine";
import { addRpcListeners } from "./rpc";
import { createTesseractBackend } from "./tesseract";

// Lines as one text each: the web view copies only a worker's first console argument to its
// output, so the page's coloured two-part prefix would hide the message there.
const line = (args: unknown[]) => `[trigger worker] ${args.map((a) => (a instanceof Error ? a.message : typeof a === "string" ? a : JSON.stringify(a))).join(" ")}`;
const log = {
  info: (...args: unknown[]) => console.log(line(args)),
  warn: (...args: unknown[]) => console.warn(line(args)),
  error: (...args: unknown[]) => console.error(line(args)),
  success: (message: string) => console.log(line([`${message} ✔️`])),
};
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
