// Configuration pieces for tests: crops and triggers.
import type { CropFunction } from "../../src/catalogue/types";
import type { StoredTrigger } from "../../src/storage/types";

// A crop in percent of the frame, anchored at its top left corner.
export const percentCrop = (x: number, y: number, width: number, height: number, anchors: Partial<CropFunction> = {}): CropFunction => ({
  x, y, width, height, xUnit: "%", yUnit: "%", widthUnit: "%", heightUnit: "%", xAnchor: "left", yAnchor: "top", ...anchors,
});

// An enabled "ocr" trigger of the configuration "mine": a 10 % square crop, white text
// through a threshold filter, matched against "KILL". `fields` replace any of these.
export function ocrTrigger(id: string, fields: Partial<StoredTrigger> = {}): StoredTrigger {
  return {
    id,
    configId: "mine",
    title: id,
    enabled: true,
    debug: false,
    cropFunction: percentCrop(10, 10, 10, 10),
    filters: [{ type: "threshold", r: 255, g: 255, b: 255, threshold: 42 }],
    ai: { type: "ocr" },
    parser: { type: "regex", regex: "KILL" },
    ...fields,
  };
}
