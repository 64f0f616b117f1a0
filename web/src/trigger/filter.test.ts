import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";
import type { CropFunction } from "../catalogue/types";
import { cropRect } from "./crop";
import { cie94, rgb2lab, thresholdPixels } from "./filter";

// The table the native filter is tested on too (tests/core/imaging_test.cpp).
interface FilterTable {
  cases: { pixel: number[]; target: number[]; distance: number; thresholds: [number, number][] }[];
  image: { target: number[]; threshold: number; pixels: number[]; output: number[] };
}
const table = JSON.parse(
  readFileSync(resolve(import.meta.dirname, "../../../tests/core/fixtures/filter_table.json"), "utf8"),
) as FilterTable;

describe("colour-distance filter (shared table with the native filter)", () => {
  test.each(table.cases.map((c) => [c.pixel.join(","), c.target.join(","), c] as const))("pixel %s against %s", (_, __, c) => {
    const [pr, pg, pb] = c.pixel as [number, number, number];
    const [tr, tg, tb] = c.target as [number, number, number];
    expect(Math.abs(cie94(rgb2lab(pr, pg, pb), rgb2lab(tr, tg, tb)) - c.distance)).toBeLessThan(1e-9);
    for (const [threshold, v] of c.thresholds) {
      const px = new Uint8ClampedArray([pr, pg, pb, 255]);
      thresholdPixels(px, { r: tr, g: tg, b: tb, threshold });
      expect([threshold, [...px]]).toEqual([threshold, [v, v, v, 255]]);
    }
  });

  test("an image: white text against the white target turns black, everything else white", () => {
    const { image } = table;
    const px = new Uint8ClampedArray(image.pixels);
    const [r, g, b] = image.target as [number, number, number];
    thresholdPixels(px, { r, g, b, threshold: image.threshold });
    expect([...px]).toEqual(image.output);
  });

  test("alpha is left as it was and the threshold is compared as configured", () => {
    // Light grey is 19.3959... from white: 19.39 keeps it white, 19.4 makes it black.
    const px = new Uint8ClampedArray([200, 200, 200, 7, 200, 200, 200, 99]);
    thresholdPixels(px.subarray(0, 4), { r: 255, g: 255, b: 255, threshold: 19.39 });
    thresholdPixels(px.subarray(4), { r: 255, g: 255, b: 255, threshold: 19.4 });
    expect([...px]).toEqual([255, 255, 255, 7, 0, 0, 0, 99]);
  });
});

const crop = (c: Partial<CropFunction>): CropFunction => ({
  x: 0, y: 0, width: 0, height: 0, xUnit: "px", yUnit: "px", widthUnit: "px", heightUnit: "px", xAnchor: "left", yAnchor: "top", ...c,
});
const pct = { xUnit: "%", yUnit: "%", widthUnit: "%", heightUnit: "%" };

describe("crop rectangle", () => {
  test.each([
    ["10 % × 10 % at (50 %, 50 %) of 1920 × 1080", crop({ x: 50, y: 50, width: 10, height: 10, ...pct }), 1920, 1080, { x: 960, y: 540, width: 192, height: 108 }],
    ["pixels are taken as they are", crop({ x: 12, y: 34, width: 56, height: 78 }), 1920, 1080, { x: 12, y: 34, width: 56, height: 78 }],
    ["right and bottom anchors after the unit conversion", crop({ x: 40, y: 20, width: 40, height: 20, ...pct, xAnchor: "right", yAnchor: "bottom" }), 1280, 720, { x: 768, y: 576, width: 512, height: 144 }],
    ["anchors on pixel values", crop({ x: 300, y: 100, width: 250, height: 60, xAnchor: "right", yAnchor: "bottom" }), 1920, 1080, { x: 1620, y: 980, width: 250, height: 60 }],
    ["mixed units", crop({ x: 25, y: 10, width: 300, height: 5, xUnit: "%", heightUnit: "%" }), 1920, 1080, { x: 480, y: 10, width: 300, height: 54 }],
    ["decimal strings, nothing rounded", crop({ x: "46", y: "16.5", width: "8", height: "8", ...pct }), 1366, 768, { x: 628.36, y: 126.72, width: 109.28, height: 61.44 }],
  ])("%s", (_, c, w, h, want) => {
    const got = cropRect(c, w, h);
    for (const k of ["x", "y", "width", "height"] as const) expect(got[k]).toBeCloseTo(want[k], 9);
  });
});
