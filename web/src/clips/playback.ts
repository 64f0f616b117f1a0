// Playing a clip and telling whether it is the one being shown.
import type { Clip, Source, StoredSource, VodClip } from "../storage/types";
import { createEffect, createRoot, type Accessor } from "solid-js";

export interface SelectionDeps {
  selected: Accessor<Source | undefined>;
  select(s: Source | undefined): void;
}
export interface PlayerDeps {
  video: Accessor<HTMLVideoElement | undefined>;
}

// True when `source` is the input the clip was cut from.
export function isClipInput(clip: VodClip, source: Source | undefined): boolean {
  if (!source) return false;
  const input: StoredSource = clip.input;
  if (source.id === input.id) return true;
  if (source.type === "file" && input.type === "file") return source.path === input.path;
  if (source.type === "hls" && input.type === "hls") return source.sourceUrl === input.sourceUrl;
  return false;
}

// The clip is active when its own pseudo-source is selected, or its input is selected and
// the playhead lies inside it. A screen capture makes no clip active.
export function isActive(clip: Clip, selected: Source | undefined, currentTime: number): boolean {
  if (!selected || selected.type === "screen-capture") return false;
  if (selected.type === "clip") return selected.clipId === clip.id;
  if (clip.type !== "vod") return false;
  return isClipInput(clip, selected) && currentTime >= clip.start && currentTime <= clip.end;
}

// How far the playhead is through the clip, 0 to 1.
export function playedFraction(clip: Clip, currentTime: number): number {
  const f = clip.type === "vod" ? (currentTime - clip.start) / (clip.end - clip.start) : currentTime / clip.duration;
  return Number.isFinite(f) ? Math.min(Math.max(f, 0), 1) : 0;
}

// The play that waits for its input to load, if any: at most one at a time.
let waiting: (() => void) | undefined;

// Plays the clip (see the clips panel's Play button). Answers a function that gives up a
// play still waiting for its input to load; choosing another source, or another Play,
// gives it up too, so no later, unrelated load is seeked and played.
export function playClip(clip: Clip, active: boolean, selection: SelectionDeps, player: PlayerDeps): () => void {
  waiting?.();
  const video = player.video();
  if (active) {
    void video?.play();
    return () => {};
  }
  if (clip.type === "replay-buffer") {
    selection.select({ id: clip.id, type: "clip", clipId: clip.id });
    return () => {};
  }
  if (isClipInput(clip, selection.selected()) && video) {
    if (!(video.currentTime >= clip.start && video.currentTime < clip.end)) video.currentTime = clip.start;
    void video.play();
    return () => {};
  }
  selection.select(clip.input);
  if (!video) return () => {};
  // The player swaps its element's source: seek and play once this input has data.
  const onLoaded = () => {
    cancel();
    video.currentTime = clip.start;
    void video.play();
  };
  const cancel = createRoot((dispose) => {
    createEffect(() => isClipInput(clip, selection.selected()) || cancel());
    return () => {
      video.removeEventListener("loadeddata", onLoaded);
      dispose();
      if (waiting === cancel) waiting = undefined;
    };
  });
  video.addEventListener("loadeddata", onLoaded);
  waiting = cancel;
  return cancel;
}
