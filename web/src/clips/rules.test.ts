// The clip rules against the table of cases the headless batch is checked with too
// (tests/fixtures/clip_rules.json; tests/app/clip_rules_test.cpp runs the same cases), so
// the page and the batch cannot drift apart.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createRoot } from "solid-js";
import { describe, expect, test, vi } from "vitest";
import { clipWindow, placeClip } from "../run/clips";
import { buildJobConfig, matchesTrigger } from "../run/job";
import { SETTING_DEFAULTS } from "../storage/settings";
import type { Clip, FileSource, StoredTrigger, VodClip } from "../storage/types";
import { clipsToExport } from "./merge";
import { clipNumber, concatList, extName, montageFileName, separateClipName } from "./names";
import { createExporter, type ExporterDeps } from "./services";

type ClipRow = [string, string, string, number, number]; // id, input, trigger, start, end

interface Table {
  jobs: { name: string; samplesPerSecond: number; fastScan?: boolean; language?: string; inputVideo: string; triggers: StoredTrigger[]; expected?: unknown; error?: string }[];
  matches: { name: string; trigger: Pick<StoredTrigger, "parser" | "ai">; value: unknown; confidence?: unknown; expected: boolean }[];
  detections: {
    name: string;
    durations: Record<string, number | null>;
    triggers: Record<string, [number, number]>;
    events: [string, string, number][];
    expected: [string, string, number, number][];
  }[];
  merge: { name: string; window: number; combine: boolean; clips: ClipRow[]; expected: ClipRow[] }[];
  names: {
    separate: [string, number, string, string][];
    extension: [string, string][];
    montage: [[number, number, number, number, number, number], string, string][];
    freeName: { existing: string[]; name: string; expected: string }[];
    numbering: { name: string; existing: string[]; clips: string[]; expected: string[] }[];
    concatList: { paths: string[]; expected: string }[];
  };
  timeline: {
    fromStoredTriggers: { triggers: StoredTrigger[]; clips: ClipRow[]; secondsBefore: (number | null)[]; markers: [string, number][] };
  };
}

const table = JSON.parse(readFileSync(join(import.meta.dirname, "../../../tests/fixtures/clip_rules.json"), "utf8")) as Table;

const input = (id: string): FileSource => ({ id, type: "file", path: `/videos/${id}.mp4`, transcode: false });
const vod = ([id, inputId, triggerId, start, end]: ClipRow, timeAdded = 0): VodClip => ({ id, type: "vod", timeAdded, input: input(inputId), triggerId, start, end });
const row = (c: VodClip): ClipRow => [c.id, c.input.id, c.triggerId, c.start, c.end];

describe("shared clip rules", () => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});

  test.each(table.jobs.map((c) => [c.name, c] as const))("job: %s", (_, c) => {
    const build = () => buildJobConfig(c.triggers, c.inputVideo, c.samplesPerSecond, c.fastScan, c.language);
    if (c.error) expect(build).toThrow(c.error);
    // Through JSON, as the page sends it.
    else expect(JSON.parse(JSON.stringify(build()))).toEqual(c.expected);
  });

  test.each(table.matches.map((c) => [c.name, c] as const))("match: %s", (_, c) => {
    expect(matchesTrigger(c.trigger, c.value, c.confidence)).toBe(c.expected);
  });

  test.each(table.detections.map((c) => [c.name, c] as const))("detections: %s", (_, c) => {
    const clips: Clip[] = [];
    c.events.forEach(([inputId, triggerId, t], i) => {
      const [before, after] = c.triggers[triggerId]!;
      const { start, end } = clipWindow(t, before, after, c.durations[inputId] ?? Infinity);
      const placed = placeClip(clips, vod([`c${i}`, inputId, triggerId, start, end], i));
      if (!placed) return;
      const at = clips.findIndex((e) => e.id === placed.id);
      if (at >= 0) clips[at] = placed;
      else clips.push(placed);
    });
    expect((clips as VodClip[]).map((e) => [e.input.id, e.triggerId, e.start, e.end])).toEqual(c.expected);
  });

  test.each(table.merge.map((c) => [c.name, c] as const))("merge: %s", (_, c) => {
    const clips = c.clips.map((r, i) => vod(r, i));
    const before = structuredClone(clips);
    expect(clipsToExport(clips, c.combine, c.window).map(row)).toEqual(c.expected);
    expect(clips).toEqual(before);
  });

  test("names", async () => {
    for (const [path, n, ext, name] of table.names.separate) expect(separateClipName(path, n, ext), path).toBe(name);
    for (const [path, ext] of table.names.extension) expect(extName(path), path).toBe(ext);
    for (const [[y, mo, d, h, mi, s], ext, name] of table.names.montage) expect(montageFileName(new Date(y, mo - 1, d, h, mi, s), ext)).toBe(name);
    for (const c of table.names.concatList) expect(concatList(c.paths)).toBe(c.expected);
  });

  // The native side places the markers (tests/app/clip_rules_test.cpp checks them from the
  // same seconds before); the page's part is picking them from the loaded configuration.
  test("timeline: each clip is sent with the seconds before of its stored trigger, never its seconds after", async () => {
    const c = table.timeline.fromStoredTriggers;
    const sent: unknown[] = [];
    const deps = {
      bridge: {
        insideShell: () => true,
        invoke: async (name: string, args: { outputPath: string; clips: unknown[] }) => {
          if (name !== "write_timeline") throw new Error(`unexpected ${name}`);
          sent.push(...args.clips);
          return args.outputPath;
        },
      },
      settings: { get: (key: keyof typeof SETTING_DEFAULTS) => SETTING_DEFAULTS[key] },
      lists: { clips: { items: c.clips.map((r, i) => vod(r, i)) } },
      sources: { states: {} },
      dialogs: {},
      library: { loadedConfig: () => ({ id: "stored", triggers: c.triggers }) },
    } as unknown as ExporterDeps;
    const exporter = createRoot(() => createExporter(deps));
    expect(await exporter.exportTimeline("/out/cut.otio")).toBe("/out/cut.otio");
    expect(sent).toEqual(
      c.clips.map(([, inputId, triggerId, start, end], i) => ({
        inputPath: `/videos/${inputId}.mp4`, start, end, triggerId, ...(c.secondsBefore[i] === null ? {} : { secondsBefore: c.secondsBefore[i] }),
      })),
    );
  });

  // The native side takes the names (tests/app/clip_rules_test.cpp runs the numbering cases);
  // the page counts on from the number of each name written.
  test.each([
    ["/out/match-clip-12.mp4", 12],
    ["/out/index-clip-2.ts", 2],
    ["/out/my-clip-3-clip-4.mkv", 4],
    ["/out/noext-clip-7", 7],
    ["/out/saved.mp4", undefined],
  ] as const)("clip number of %s", (path, n) => expect(clipNumber(path)).toBe(n));

});
