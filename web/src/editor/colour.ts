// The colour picker's arithmetic: which pixel of the frame a click on the video means, and
// the average colour of the 3 × 3 patch around it.

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

export interface Patch {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The frame pixel under a point at (x, y) of a video box of (boxWidth, boxHeight) that
// shows a W × H frame edge to edge (the box keeps the frame's aspect ratio).
export function pixelAt(x: number, y: number, boxWidth: number, boxHeight: number, W: number, H: number): { px: number; py: number } {
  const px = Math.floor((x / boxWidth) * W);
  const py = Math.floor((y / boxHeight) * H);
  return { px: Math.min(Math.max(px, 0), W - 1), py: Math.min(Math.max(py, 0), H - 1) };
}

// The 3 × 3 patch centred on (px, py), cut to the frame.
export function patchAround(px: number, py: number, W: number, H: number): Patch {
  const x0 = Math.max(0, px - 1);
  const y0 = Math.max(0, py - 1);
  const x1 = Math.min(W, px + 2);
  const y1 = Math.min(H, py + 2);
  return { x: x0, y: y0, width: Math.max(0, x1 - x0), height: Math.max(0, y1 - y0) };
}

// The mean of the red, green and blue of RGBA pixels, rounded to whole values.
export function averageColour(rgba: ArrayLike<number>): Rgb {
  const n = Math.floor(rgba.length / 4);
  if (n === 0) throw new Error("no pixels");
  let r = 0;
  let g = 0;
  let b = 0;
  for (let i = 0; i < n * 4; i += 4) {
    r += rgba[i]!;
    g += rgba[i + 1]!;
    b += rgba[i + 2]!;
  }
  return { r: Math.round(r / n), g: Math.round(g / n), b: Math.round(b / n) };
}
