// Where a trigger looks: its crop definition as a rectangle in pixels of a W × H frame.
import type { CropFunction } from "../catalogue/types";

export interface PixelRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// In this order: y to pixels ("%" of H), y from the bottom ("bottom" anchor), height to
// pixels; then x, the "right" anchor and width alike (against W). Nothing is rounded: the
// canvas the rectangle is drawn into truncates its size.
export function cropRect(crop: CropFunction, width: number, height: number): PixelRect {
  let y = Number(crop.y);
  if (crop.yUnit === "%") y = (y * height) / 100;
  if (crop.yAnchor === "bottom") y = height - y;
  let h = Number(crop.height);
  if (crop.heightUnit === "%") h = (h * height) / 100;
  let x = Number(crop.x);
  if (crop.xUnit === "%") x = (x * width) / 100;
  if (crop.xAnchor === "right") x = width - x;
  let w = Number(crop.width);
  if (crop.widthUnit === "%") w = (w * width) / 100;
  return { x, y, width: w, height: h };
}
