import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import type { FileSource, VodClip } from "../../storage/types";
import { toEdl, timecode } from "./edl";
import { toFcpxml } from "./fcpxml";
import { buildTimeline } from "./model";
import { toOtio } from "./otio";

const a: FileSource = { id: "A", type: "file", path: "/videos/ranked match.mp4", transcode: false };
const b: FileSource = { id: "B", type: "file", path: "/videos/b&w <final>.mkv", transcode: false };
const clip = (id: string, input: FileSource, triggerId: string, start: number, end: number): VodClip => ({ id, type: "vod", timeAdded: 0, input, triggerId, start, end });

// A small fixed list: a kill with 5 s before, a clip whose start was clamped at 0, a manual
// clip, and one of a trigger that is no longer known (marker in its middle).
export const FIXTURE = buildTimeline(
  "Zelvane clips",
  [clip("1", a, "kill", 95, 108), clip("2", a, "ace", 0, 4.5), clip("3", b, "manual", 12.5, 22.5), clip("4", b, "gone", 60, 61)],
  (c) => (c.input.type === "file" ? c.input.path : undefined),
  (id) => ({ kill: 5, ace: 7.5, manual: 5 })[id],
);

// UPDATE_GOLDEN=1 rewrites the golden files from the writers (review the diff).
const golden = (name: string, text: string) => {
  const path = join(import.meta.dirname, "golden", name);
  if (process.env.UPDATE_GOLDEN) writeFileSync(path, text);
  return readFileSync(path, "utf8");
};

describe("timelines", () => {
  test("markers at the detection, kept inside the clip", () => {
    expect(FIXTURE.clips.map((c) => [c.name, c.marker.time])).toEqual([["#1 kill", 100], ["#2 ace", 4.5], ["#3 manual", 17.5], ["#4 gone", 60.5]]);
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
