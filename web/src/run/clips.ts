// The clip arithmetic of detections and hand-made clips.
import type { Clip, Source, StoredSource, VodClip } from "../storage/types";

// Inputs that can take clips: files and Twitch VODs.
export function canTakeClips(source: Source): source is StoredSource {
  return source.type === "file" || (source.type === "hls" && source.origin === "twitch-vod");
}

// The window kept around a detection at `t`, inside the input (`duration` when known).
export function clipWindow(t: number, before: number, after: number, duration = Infinity): { start: number; end: number } {
  return { start: Math.max(0, t - before), end: Math.min(t + after, duration) };
}

export function sameInput(a: StoredSource, b: StoredSource): boolean {
  if (a.type === "file" && b.type === "file") return a.path === b.path;
  if (a.type === "hls" && b.type === "hls") return a.sourceUrl === b.sourceUrl;
  return false;
}

// The first clip (in list order) of the same trigger and input that the new one overlaps.
export function findOverlapping(clips: readonly Clip[], fresh: VodClip): VodClip | undefined {
  return clips.find(
    (e): e is VodClip =>
      e.type === "vod" &&
      e.triggerId === fresh.triggerId &&
      sameInput(e.input, fresh.input) &&
      ((e.start <= fresh.start && e.end >= fresh.start) || (e.start >= fresh.start && e.end <= fresh.end)),
  );
}

// What to store for a new detection clip: the clip itself, or an existing overlapping
// clip widened to cover both; nothing when the existing clip already covers it.
// A clip stays marked robust only while every detection in it was a robust reading's.
export function placeClip(clips: readonly Clip[], fresh: VodClip): VodClip | undefined {
  const existing = findOverlapping(clips, fresh);
  if (!existing) return fresh;
  const start = Math.min(existing.start, fresh.start);
  const end = Math.max(existing.end, fresh.end);
  const loseMark = existing.robust === true && fresh.robust !== true;
  if (start === existing.start && end === existing.end && !loseMark) return undefined;
  const { robust, ...rest } = existing;
  return robust && !loseMark ? { ...rest, start, end, robust } : { ...rest, start, end };
}
