// Drawing the newest frame into a subscription's two canvases: its crop, then the colour
// filter over the crop. The reading loop draws in background mode, the preview's
// animation-frame loops in preview mode.
import type { FilterDefinition, ThresholdFilter } from "../catalogue/types";
import { cropRect } from "./crop";
import { thresholdPixels } from "./filter";
import type { CurrentFrame, Subscription, VideoStream } from "./state";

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

// Crops `frame` (of `stream`) into the crop canvas; nothing before the first frame.
export function drawCrop(sub: Subscription, frame: CurrentFrame | undefined, stream: VideoStream | undefined) {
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

// Filters what the crop canvas shows into the filter canvas.
export function drawFilter(sub: Subscription) {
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
