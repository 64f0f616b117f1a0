import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import type { FileSource, VodClip } from "../../storage/types";
import { toEdl, timecode } from "./edl";
import { toFcpxml } from "./fcpxml";
import { buildTimeline } from "./model";
import { toOtio } from "./otio";

// A small fixed list, shared with the native writers' test (tests/fixtures/clip_rules.json):
// a kill with 5 s before, a clip whose start was clamped at 0, a manual clip, and one of a
// trigger that is no longer known (marker in its middle).
interface TimelineCase {
  name: string;
  secondsBefore: Record<string, number>;
  clips: [string, string, string, number, number][];
  markers: [string, number][];
}
const shared = JSON.parse(readFileSync(join(import.meta.dirname, "../../../../tests/fixtures/clip_rules.json"), "utf8")) as { timeline: TimelineCase };
const inputs = new Map<string, FileSource>();
const inputOf = (path: string): FileSource => {
  if (!inputs.has(path)) inputs.set(path, { id: String(inputs.size), type: "file", path, transcode: false });
  return inputs.get(path)!;
};
const clip = ([id, path, triggerId, start, end]: TimelineCase["clips"][number]): VodClip => ({ id, type: "vod", timeAdded: 0, input: inputOf(path), triggerId, start, end });

export const FIXTURE = buildTimeline(
  shared.timeline.name,
  shared.timeline.clips.map(clip),
  (c) => (c.input.type === "file" ? c.input.path : undefined),
  (id) => shared.timeline.secondsBefore[id],
);

// UPDATE_GOLDEN=1 rewrites the golden files from the writers (review the diff).
const golden = (name: string, text: string) => {
  const path = join(import.meta.dirname, "golden", name);
  if (process.env.UPDATE_GOLDEN) writeFileSync(path, text);
  return readFileSync(path, "utf8");
};

describe("timelines", () => {
  test("markers at the detection, kept inside the clip", () => {
    expect(FIXTURE.clips.map((c) => [c.name, c.marker.time])).toEqual(shared.timeline.markers);
  });

  test.each([
    ["clips.otio", toOtio],
    ["clips.fcpxml", toFcpxml],
    ["clips.edl", toEdl],
  ])("%s matches its golden file", (name, write) => {
    const text = write(FIXTURE);
    expect(text).toBe(golden(name, text));
  });

  test.each([
    [0, "00:00:00:00"], [29, "00:00:00:29"], [30, "00:00:01:00"], [30 * 3600 + 30 * 61 + 5, "01:01:01:05"],
  ])("timecode of frame %d", (f, tc) => expect(timecode(f, 30)).toBe(tc));

  test("EDL events: edit lines in the fixed columns, record times run on without gaps", () => {
    const lines = toEdl(FIXTURE).split("\n").filter((l) => /^\d{3} /.test(l));
    expect(lines).toHaveLength(4);
    let record = "01:00:00:00";
    for (const line of lines) {
      const m = /^(\d{3})  (.{8}) (.{5}) (.{8}) (\d\d:\d\d:\d\d:\d\d) (\d\d:\d\d:\d\d:\d\d) (\d\d:\d\d:\d\d:\d\d) (\d\d:\d\d:\d\d:\d\d)$/.exec(line);
      expect(m, line).not.toBeNull();
      expect(m![7]).toBe(record);
      record = m![8]!;
    }
    expect(record).toBe("01:00:28:15"); // 13 + 4.5 + 10 + 1 seconds
  });

  test("FCPXML is well-formed with frame-aligned times", () => {
    const text = toFcpxml(FIXTURE);
    expect(text).toContain('src="file:///videos/b%26w%20%3Cfinal%3E.mkv"');
    expect(text).toContain('name="b&amp;w &lt;final&gt;.mkv"');
    for (const [, v] of text.matchAll(/(?:offset|start|duration)="([^"]+)"/g)) expect(v).toMatch(/^(0s|\d+\/30s)$/);
    // Elements open and close in order.
    const stack: string[] = [];
    for (const [, close, tag, selfClosing] of text.matchAll(/<(\/?)([a-z-]+)[^>]*?(\/?)>/g)) {
      if (close) expect(stack.pop()).toBe(tag);
      else if (!selfClosing) stack.push(tag!);
    }
    expect(stack).toEqual([]);
  });
});
