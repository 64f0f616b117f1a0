// Which clips an export writes, and in what order.
import type { Clip, VodClip } from "../storage/types";

// Joins clips of the same input that lie within `window` seconds of each other. Inputs
// keep the order in which they first occur in `clips`; inside an input the clips are
// sorted by start (equal starts keep list order). A merged clip keeps the id, trigger and
// input of the first clip of its run. The given records are never changed.
export function mergeClips(clips: readonly VodClip[], window: number): VodClip[] {
  const order: string[] = [];
  const groups = new Map<string, VodClip[]>();
  for (const c of clips) {
    if (!groups.has(c.input.id)) {
      groups.set(c.input.id, []);
      order.push(c.input.id);
    }
  }
  // Array.prototype.sort is stable, so equal starts keep their list order.
  const sorted = [...clips].sort((a, b) => a.start - b.start);
  for (const clip of sorted) {
    const group = groups.get(clip.input.id)!;
    const last = group[group.length - 1];
    if (last && last.end + window >= clip.start) last.end = Math.max(last.end, clip.end);
    else group.push({ ...clip });
  }
  return order.flatMap((id) => groups.get(id)!);
}

// The "vod" clips in list (time added) order, merged when combining is on. Replay-buffer
// clips are never exported.
export function clipsToExport(clips: readonly Clip[], combine: boolean, window: number): VodClip[] {
  const vod = clips.filter((c): c is VodClip => c.type === "vod");
  return combine ? mergeClips(vod, window) : vod.map((c) => ({ ...c }));
}
