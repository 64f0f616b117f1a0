// The arithmetic of crop rectangles: where a trigger's crop lies on the frame, how a drag,
// an edge resize or a pan of the preview changes it, where it lies in pixels of a video,
// and the curves that connect the editor's nodes.
import type { CropFunction } from "../catalogue/types";

// A crop as a box on the frame, in percent of the frame measured from its top-left
// corner, whatever edges the trigger anchors its coordinates to.
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Edges {
  left: boolean;
  right: boolean;
  top: boolean;
  bottom: boolean;
}

// How close to an edge (in CSS pixels, inside the box) a press grabs that edge.
export const GRAB_MARGIN = 5;

// A pan of the crop moves it at this fraction of the pointer's speed over the preview.
export const PAN_SPEED = 0.05;

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));

// The crop's box. A coordinate anchored to the bottom (right) edge is the distance of the
// box's top (left) edge from that edge, as the detectors read it.
export function cropBox(crop: CropFunction): Box {
  const x = Number(crop.x);
  const y = Number(crop.y);
  return {
    left: crop.xAnchor === "right" ? 100 - x : x,
    top: crop.yAnchor === "bottom" ? 100 - y : y,
    width: Number(crop.width),
    height: Number(crop.height),
  };
}

// The crop fields that give `box` under the crop's anchors.
export function boxToCrop(crop: Pick<CropFunction, "xAnchor" | "yAnchor">, box: Box): { x: number; y: number; width: number; height: number } {
  return {
    x: crop.xAnchor === "right" ? 100 - box.left : box.left,
    y: crop.yAnchor === "bottom" ? 100 - box.top : box.top,
    width: box.width,
    height: box.height,
  };
}

// The box moved by (dx, dy) percent of the frame, kept inside the frame.
export function movedBox(start: Box, dx: number, dy: number): Box {
  return {
    ...start,
    left: clamp(start.left + dx, 0, 100 - start.width),
    top: clamp(start.top + dy, 0, 100 - start.height),
  };
}

// The box with its grabbed edges moved by (dx, dy) percent of the frame. A moved edge
// stays inside the frame and does not pass the opposite edge; the other edges stay where
// they are.
export function resizedBox(start: Box, edges: Edges, dx: number, dy: number): Box {
  let { left, top, width, height } = start;
  const right = left + width;
  const bottom = top + height;
  if (edges.left) {
    left = clamp(left + dx, 0, right);
    width = right - left;
  } else if (edges.right) {
    width = clamp(right + dx, left, 100) - left;
  }
  if (edges.top) {
    top = clamp(top + dy, 0, bottom);
    height = bottom - top;
  } else if (edges.bottom) {
    height = clamp(bottom + dy, top, 100) - top;
  }
  return { left, top, width, height };
}

// The box after a drag of (dx, dy) pixels over its preview of (width, height) pixels: the
// crop moves against the drag at PAN_SPEED, so the picture follows the pointer slowly.
export function pannedBox(start: Box, dx: number, dy: number, previewWidth: number, previewHeight: number): Box {
  const px = previewWidth > 0 ? (dx / previewWidth) * PAN_SPEED * 100 : 0;
  const py = previewHeight > 0 ? (dy / previewHeight) * PAN_SPEED * 100 : 0;
  return movedBox(start, -px, -py);
}

// The edges of a box of (width, height) pixels that a press at (x, y) (pixels from its
// top-left corner) grabs; none grabbed means the press moves the box. In a box too
// narrow for both margins the nearer edge wins.
export function grabbedEdges(x: number, y: number, width: number, height: number, margin = GRAB_MARGIN): Edges {
  const nearLeft = x < margin;
  const nearRight = x > width - margin;
  const nearTop = y < margin;
  const nearBottom = y > height - margin;
  return {
    left: nearLeft && (!nearRight || x < width / 2),
    right: nearRight && (!nearLeft || x >= width / 2),
    top: nearTop && (!nearBottom || y < height / 2),
    bottom: nearBottom && (!nearTop || y >= height / 2),
  };
}

export const anyEdge = (e: Edges) => e.left || e.right || e.top || e.bottom;

// The pointer's shape over grabbed edges.
export function edgeCursor(e: Edges): string {
  if ((e.left && e.top) || (e.right && e.bottom)) return "nwse-resize";
  if ((e.right && e.top) || (e.left && e.bottom)) return "nesw-resize";
  if (e.left || e.right) return "ew-resize";
  if (e.top || e.bottom) return "ns-resize";
  return "move";
}

// A crop's rectangle in pixels of a W × H video, computed as the in-page worker does
// (unrounded; a canvas of that size truncates it to whole pixels).
export function cropToPixels(crop: CropFunction, W: number, H: number): Box {
  let y = Number(crop.y);
  if (crop.yUnit === "%") y = (y * H) / 100;
  if (crop.yAnchor === "bottom") y = H - y;
  let height = Number(crop.height);
  if (crop.heightUnit === "%") height = (height * H) / 100;
  let x = Number(crop.x);
  if (crop.xUnit === "%") x = (x * W) / 100;
  if (crop.xAnchor === "right") x = W - x;
  let width = Number(crop.width);
  if (crop.widthUnit === "%") width = (width * W) / 100;
  return { left: x, top: y, width, height };
}

// The label of a box sits above it, or inside its top edge when the box touches the top
// of the frame (so that it stays inside the frame).
export const labelFlipped = (box: Box) => box.top < 5;

export interface Point {
  x: number;
  y: number;
}

// The connector from `a` to `b`: one cubic curve whose control points lie below `a` and
// above `b` by |b.y − a.y| / 1.2, as SVG path text.
export function bandPath(a: Point, b: Point): string {
  const o = Math.abs(b.y - a.y) / 1.2;
  return `M ${a.x} ${a.y} C ${a.x} ${a.y + o}, ${b.x} ${b.y - o}, ${b.x} ${b.y}`;
}

export interface CropFields {
  x?: number;
  y?: number;
  width?: number;
  height?: number;
}

// The crop setters clamp a position against the size held at that moment and a size
// against the position held at that moment. To reach `next` from `current`, the axes whose
// size shrinks set the size first and those that grow set the position first; every step
// then stays inside the frame and no clamp bites on the way. Apply the two edits in order,
// in one batch.
export function cropEditSteps(current: { x: number; y: number; width: number; height: number }, next: { x: number; y: number; width: number; height: number }): [CropFields, CropFields] {
  const first: CropFields = {};
  const second: CropFields = {};
  if (next.width < current.width) {
    first.width = next.width;
    second.x = next.x;
  } else {
    first.x = next.x;
    second.width = next.width;
  }
  if (next.height < current.height) {
    first.height = next.height;
    second.y = next.y;
  } else {
    first.y = next.y;
    second.height = next.height;
  }
  return [first, second];
}
