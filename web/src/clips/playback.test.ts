// @vitest-environment jsdom
import { createSignal } from "solid-js";
import { expect, test } from "vitest";
import type { Source, StoredSource, VodClip } from "../storage/types";
import { isActive, playClip, playedFraction } from "./playback";

const file = (id: string): StoredSource => ({ id, type: "file", path: `/v/${id}.mp4`, transcode: false });
const clipOf = (input: StoredSource, start: number): VodClip => ({ id: `c-${input.id}`, type: "vod", timeAdded: 0, input, triggerId: "kill", start, end: start + 5 });

// The player's one element, in the page: it fires "loadeddata" when whatever it now shows
// has data. (The DOM here has no media playback: time and play are kept on the element.)
function playerVideo() {
  const video = document.createElement("video");
  let time = 0;
  let plays = 0;
  Object.defineProperty(video, "currentTime", { get: () => time, set: (t: number) => void (time = t) });
  video.play = async () => void plays++;
  document.body.append(video);
  return { video, plays: () => plays };
}

// Steps after "Play" on the clip of input a (10 s in) while input b is shown: a source
// chosen by hand, another Play (of b's clip at 30 s, b being then unselected), the clip's
// row going away, and the element's next load.
type Step = ["select", StoredSource] | ["play-b"] | ["cleanup"] | ["load"];
const [a, b, c] = [file("a"), file("b"), file("c")];
test.each<[string, Step[], { at: number; plays: number }]>([
  ["a's load seeks to the clip and plays", [["load"]], { at: 10, plays: 1 }],
  ["a never loads, c is chosen: c's load is left alone", [["select", c], ["load"]], { at: 0, plays: 0 }],
  ["a never loads, c is chosen, a again by hand: nothing is seeked", [["select", c], ["select", a], ["load"]], { at: 0, plays: 0 }],
  ["the row goes before a loads", [["cleanup"], ["load"]], { at: 0, plays: 0 }],
  ["a later Play replaces the waiting one", [["select", c], ["play-b"], ["load"]], { at: 30, plays: 1 }],
  ["only the first load counts", [["load"], ["select", c], ["load"]], { at: 0, plays: 1 }],
])("Play of a clip whose input is not shown: %s", (_, steps, expected) => {
  // Called as a click calls it: outside any reactive scope.
  const [selected, select] = createSignal<Source | undefined>(b);
  const selection = { selected, select };
  const { video, plays } = playerVideo();
  const player = { video: () => video };
  const giveUp = playClip(clipOf(a, 10), false, selection, player);
  expect(selected()).toBe(a);
  for (const step of steps) {
    if (step[0] === "select") select(step[1]);
    else if (step[0] === "play-b") playClip(clipOf(b, 30), false, selection, player);
    else if (step[0] === "cleanup") giveUp();
    else {
      video.currentTime = 0;
      video.dispatchEvent(new Event("loadeddata"));
    }
  }
  expect({ at: video.currentTime, plays: plays() }).toEqual(expected);
  video.remove();
});

// Play of a clip (10 to 15 s of a) with its input shown: from the playhead when it lies
// inside [start, end), else from the start; the active state and played fraction follow.
test.each<[string, number, { at: number; active: boolean; fraction: number }]>([
  ["playhead before the clip", 4, { at: 10, active: true, fraction: 0 }],
  ["playhead at the start", 10, { at: 10, active: true, fraction: 0 }],
  ["playhead inside", 12.5, { at: 12.5, active: true, fraction: 0.5 }],
  ["playhead at the end", 15, { at: 10, active: true, fraction: 0 }],
  ["playhead after", 40, { at: 10, active: true, fraction: 0 }],
])("Play with the clip's input shown: %s", (_, playhead, expected) => {
  const [selected, select] = createSignal<Source | undefined>(a);
  const { video, plays } = playerVideo();
  video.currentTime = playhead;
  const clip = clipOf(a, 10);
  playClip(clip, false, { selected, select }, { video: () => video });
  expect(selected()).toBe(a);
  expect({ at: video.currentTime, plays: plays() }).toEqual({ at: expected.at, plays: 1 });
  expect({ active: isActive(clip, selected(), video.currentTime), fraction: playedFraction(clip, video.currentTime) }).toEqual({
    active: expected.active,
    fraction: expected.fraction,
  });
  // Another input shown: never active, whatever the time.
  expect(isActive(clip, b, video.currentTime)).toBe(false);
  video.remove();
});
