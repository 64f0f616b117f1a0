// The colour-distance filter: pixels near the target colour become black, all others
// white. The same arithmetic as the native filter (core/threshold.cpp): sRGB (D65) to
// CIELAB, then the CIE94 difference weighted by the pixel's chroma, constants and order
// of operations alike, so both give the same answer for the same pixel.

export interface Lab {
  l: number;
  a: number;
  b: number;
}

// The sRGB curve of each 8-bit value; only 256 inputs exist.
const LINEAR = Array.from({ length: 256 }, (_, byte) => {
  const v = byte / 255;
  return v > 0.04045 ? Math.pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
});

const f = (t: number) => (t > 0.008856 ? Math.pow(t, 0.3333333333333333) : 7.787 * t + 0.13793103448275862);

export function rgb2lab(r8: number, g8: number, b8: number): Lab {
  const r = LINEAR[r8]!, g = LINEAR[g8]!, b = LINEAR[b8]!;
  const x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  const y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  const fx = f(x), fy = f(y), fz = f(z);
  return { l: 116 * fy - 16, a: 500 * (fx - fy), b: 200 * (fy - fz) };
}

// CIE94 distance of pixel colour p from target t (kL = kC = kH = 1, K1 = 0.045,
// K2 = 0.015). Not symmetric: both weights use the pixel's chroma.
export function cie94(p: Lab, t: Lab): number {
  const c1 = Math.sqrt(p.a * p.a + p.b * p.b);
  const c2 = Math.sqrt(t.a * t.a + t.b * t.b);
  const dc = c1 - c2;
  const dl = p.l - t.l;
  const da = p.a - t.a;
  const db = p.b - t.b;
  const dh2 = db * db + da * da - dc * dc;
  const dh = dh2 < 0 ? 0 : Math.sqrt(dh2);
  const sc = 1 + 0.045 * c1;
  const sh = 1 + 0.015 * c1;
  const tc = dc / sc;
  const th = dh / sh;
  return Math.sqrt(dl * dl + tc * tc + th * th);
}

export interface FilterColour {
  r: number;
  g: number;
  b: number;
  threshold: number;
}

// Filters RGBA pixels in place: v = 255 when the distance is at or above the threshold
// (taken as configured, not truncated), else 0 (a NaN distance gives 0); v is written to
// red, green and blue, alpha is left as it was.
export function thresholdPixels(pixels: Uint8ClampedArray | Uint8Array, filter: FilterColour): void {
  const target = rgb2lab(filter.r & 255, filter.g & 255, filter.b & 255);
  const threshold = filter.threshold;
  // Screen text is mostly runs of one colour: the last pixel's answer is kept.
  let lastKey = -1;
  let lastV = 0;
  for (let i = 0; i + 3 < pixels.length; i += 4) {
    const key = (pixels[i]! << 16) | (pixels[i + 1]! << 8) | pixels[i + 2]!;
    if (key !== lastKey) {
      const d = cie94(rgb2lab(pixels[i]!, pixels[i + 1]!, pixels[i + 2]!), target);
      lastV = d >= threshold ? 255 : 0;
      lastKey = key;
    }
    pixels[i] = lastV;
    pixels[i + 1] = lastV;
    pixels[i + 2] = lastV;
  }
}
