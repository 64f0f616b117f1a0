// Where a filled short's 9:16 crop sits over the player, and how a drag moves it.

export const SHORTS_RATIO = 9 / 16;

// The crop over a picture of this aspect ratio (width / height), in percent of the
// picture's width; undefined when the picture is no wider than 9:16 (nothing to choose).
export function shortsFrame(aspectRatio: number, cropX: number | undefined): { left: number; width: number } | undefined {
  if (!(aspectRatio > SHORTS_RATIO)) return undefined;
  const width = (SHORTS_RATIO / aspectRatio) * 100;
  return { left: clampCrop(cropX) * (100 - width), width };
}

// A stored position read back: 0 to 1, the centre when absent or not a number.
export function clampCrop(cropX: number | undefined): number {
  return typeof cropX === "number" && Number.isFinite(cropX) ? Math.min(Math.max(cropX, 0), 1) : 0.5;
}

// The position after dragging the crop by `dx` (a share of the picture's width) from `start`.
export function draggedCrop(start: number | undefined, dx: number, aspectRatio: number): number {
  const frame = shortsFrame(aspectRatio, start);
  if (!frame) return clampCrop(start);
  const travel = (100 - frame.width) / 100;
  return travel > 0 ? clampCrop(clampCrop(start) + dx / travel) : 0.5;
}
