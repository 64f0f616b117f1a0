// Trimming a clip by whole seconds.
import type { VodClip } from "../storage/types";

export type Edge = "start" | "end";

export interface TrimLimits {
  startMinus: boolean;
  startPlus: boolean;
  endMinus: boolean;
  endPlus: boolean;
}

// Which of the four buttons may be used; `duration` is the input's length when known.
export function trimLimits(clip: Pick<VodClip, "start" | "end">, duration: number | undefined): TrimLimits {
  return {
    startMinus: clip.start > 0,
    startPlus: clip.start < clip.end,
    endMinus: clip.end > clip.start && clip.end > 0,
    endPlus: duration === undefined || !(clip.end >= duration),
  };
}

// The clip's range after moving one edge by `delta` seconds, or undefined when that
// button is not allowed. The range stays inside [0, duration] with start <= end.
export function trimmed(
  clip: Pick<VodClip, "start" | "end">,
  edge: Edge,
  delta: 1 | -1,
  duration: number | undefined,
): { start: number; end: number } | undefined {
  const limits = trimLimits(clip, duration);
  const allowed = edge === "start" ? (delta < 0 ? limits.startMinus : limits.startPlus) : delta < 0 ? limits.endMinus : limits.endPlus;
  if (!allowed) return undefined;
  if (edge === "start") return { start: Math.min(Math.max(0, clip.start + delta), clip.end), end: clip.end };
  return { start: clip.start, end: Math.max(Math.min(clip.end + delta, duration ?? Infinity), clip.start) };
}
