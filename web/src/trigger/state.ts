// What the parts of the trigger worker's engine share: one subscription per "ocr" trigger,
// the stream of frames and its newest frame, and the log. The engine (engine.ts) owns the
// state; the reading loop (reading.ts) and the previews (preview.ts) see it through
// EngineState, always as it is now.
import type { StoredTrigger } from "../storage/types";
import type { WorkerMode } from "./types";

// A frame the worker can draw; it owns it and closes it when a newer one arrives.
export type WorkerFrame = CanvasImageSource & { close(): void };

export interface EngineLog {
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
  success(message: string): void;
}

export interface Subscription {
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
export interface Drawing {
  frame: WorkerFrame;
  time: number;
  cropTrigger: StoredTrigger;
  filterTrigger: StoredTrigger;
  canvas: OffscreenCanvas;
}

export interface VideoStream {
  id: string;
  width: number;
  height: number;
  readable?: ReadableStream<VideoFrame>;
}

export interface CurrentFrame {
  image: WorkerFrame;
  time: number;
  streamId: string;
}

export interface EngineState {
  stream(): VideoStream | undefined;
  frame(): CurrentFrame | undefined;
  // Whether `sub` is still its trigger's subscription (a trigger dropped and added again
  // gets a new subscription, and the loops of the old one end).
  subscribed(sub: Subscription): boolean;
}
