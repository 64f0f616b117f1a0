// A timeline of found clips for video editors: each clip a range of its source file with
// one marker, named after its trigger, at the moment of the detection.
import type { VodClip } from "../../storage/types";
import { baseName } from "../names";

export interface TimelineClip {
  name: string; // shown in the editor, e.g. "#1 kill"
  sourcePath: string; // absolute path (or URL) of the source
  start: number; // seconds into the source
  end: number;
  marker: { name: string; time: number }; // time in seconds into the source
}

export interface Timeline {
  name: string;
  rate: number; // frames per second the edit is timed in
  width: number;
  height: number;
  clips: TimelineClip[];
}

export const TIMELINE_DEFAULTS = { rate: 30, width: 1920, height: 1080 };

// The timeline of the exported clips. The detection's moment is taken as start plus the
// trigger's seconds before (where the start was not clamped at 0 that is exact), kept
// inside the clip; without the trigger, the clip's middle.
export function buildTimeline(
  name: string,
  clips: readonly VodClip[],
  inputPath: (clip: VodClip) => string | undefined,
  secondsBefore: (triggerId: string) => number | undefined,
  options: Partial<typeof TIMELINE_DEFAULTS> = {},
): Timeline {
  const out: TimelineClip[] = [];
  for (const clip of clips) {
    const path = inputPath(clip);
    if (!path) continue;
    const before = secondsBefore(clip.triggerId);
    const moment = before === undefined ? (clip.start + clip.end) / 2 : Math.min(Math.max(clip.start + before, clip.start), clip.end);
    out.push({ name: `#${out.length + 1} ${clip.triggerId}`, sourcePath: path, start: clip.start, end: clip.end, marker: { name: clip.triggerId, time: moment } });
  }
  return { name, ...TIMELINE_DEFAULTS, ...options, clips: out };
}

// Whole frames at the timeline's rate.
export const frames = (seconds: number, rate: number) => Math.round(seconds * rate);

// A file URL for a local path (each path segment percent-encoded); URLs stay as they are.
export function fileUrl(path: string): string {
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(path)) return path;
  return "file://" + path.split("/").map(encodeURIComponent).join("/");
}

export const sourceName = (path: string) => baseName(path);
