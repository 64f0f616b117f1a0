import { createRoot, createSignal } from "solid-js";
import { describe, expect, test, vi } from "vitest";
import catalogue from "../catalogue/list.json";
import type { SourceState, StoredSource } from "../storage/types";
import type { ExportProgress } from "./export";
import { closeMatches, createUnattended, type RunStatus } from "./unattended";

const flush = () => new Promise((r) => setTimeout(r, 0));

interface Options {
  failures?: Record<string, string>;
  autoExport?: boolean;
  exportFailure?: string;
  start?: boolean;
  close?: boolean;
  timeline?: string;
  cleared?: number;
  config?: string;
  known?: string[];
}

function setup(options: Options = {}) {
  const sources: StoredSource[] = [
    { id: "a", type: "file", path: "/v/a.mp4", transcode: false },
    { id: "b", type: "file", path: "/v/b.mkv", transcode: false },
  ];
  const configId = "config" in options ? options.config : "banner";
  // The configuration loaded: none at first.
  const [loaded, setLoaded] = createSignal<string | undefined>();
  const setReady = (on: boolean) => setLoaded(on ? configId : undefined);
  const [job, setJob] = createSignal<RunStatus>({ status: "ready" });
  const [states, setStates] = createSignal<Record<string, SourceState>>({});
  const lines: [string, string][] = [];
  const exit = vi.fn(async () => {});
  const findClips = vi.fn(async () => void setJob({ status: "started", curInputIndex: 0 }));
  const clearClips = vi.fn(async () => options.cleared ?? 0);
  const progress: ExportProgress = { curIndex: 3, total: 3, curProgress: 0, done: true };
  createRoot(() =>
    createUnattended({
      autoStart: () => options.start ?? true,
      closeWhenFinished: () => options.close ?? true,
      applied: () => true,
      configId: () => configId,
      loadedConfigId: loaded,
      knownConfigIds: async () => options.known ?? ["apex-legends", "banner"],
      jobState: job,
      findClips,
      clearClips,
      settle: async () => {},
      sources: () => sources,
      sourceState: (id) => states()[id],
      clipCount: () => 3,
      autoExport: () => options.autoExport ?? true,
      exporter: { failure: () => options.exportFailure, progress: () => progress, whenIdle: async () => {}, lastTimeline: () => options.timeline },
      inputFailures: () => options.failures ?? {},
      print: async (line, stream) => void lines.push([stream, line]),
      exit,
    }),
  );
  return { setReady, setLoaded, setJob, setStates, lines, exit, findClips, clearClips };
}

describe("unattended runs", () => {
  test("starts once ready, reports progress per input, exports and exits 0", async () => {
    const u = setup();
    await flush();
    expect(u.findClips).not.toHaveBeenCalled();
    u.setReady(true);
    await flush();
    expect(u.clearClips).toHaveBeenCalledOnce();
    expect(u.findClips).toHaveBeenCalledExactlyOnceWith({ keepClips: true });
    for (const p of [4, 12, 18, 55, 100]) u.setStates({ a: { progress: p } });
    u.setJob({ status: "started", curInputIndex: 1 });
    u.setStates({ a: { progress: 100 }, b: { progress: 50 } });
    u.setJob({ status: "done" });
    await flush();
    expect(u.lines).toEqual([
      ["stdout", "[zelvane] input 1 of 2: /v/a.mp4"],
      ["stdout", "[zelvane] input 1 of 2: 12%"],
      ["stdout", "[zelvane] input 1 of 2: 55%"],
      ["stdout", "[zelvane] input 1 of 2: 100%"],
      ["stdout", "[zelvane] input 2 of 2: /v/b.mkv"],
      ["stdout", "[zelvane] input 2 of 2: 50%"],
      ["stdout", "[zelvane] processed 2 inputs, 3 clips found"],
      ["stdout", "[zelvane] exported 3 of 3 clips"],
      ["stdout", "[zelvane] finished"],
    ]);
    expect(u.exit).toHaveBeenCalledWith(0);
  });

  test.each([
    ["a failed input", { failures: { b: "/v/b.mkv: No such file or directory" } }, "[zelvane] input /v/b.mkv failed: /v/b.mkv: No such file or directory"],
    ["a failed export", { exportFailure: "Could not write /out/a-clip-1.mp4: No space left on device" }, "[zelvane] export failed: Could not write /out/a-clip-1.mp4: No space left on device"],
  ])("%s: the run goes on, the reason goes to standard error and the status is 1", async (_, options, reason) => {
    const u = setup(options);
    u.setReady(true);
    await flush();
    u.setJob({ status: "done" });
    await flush();
    expect(u.lines.filter(([stream]) => stream === "stderr").map(([, l]) => l)).toEqual([reason]);
    expect(u.lines.at(-1)).toEqual(["stdout", "[zelvane] finished with 1 problem"]);
    expect(u.exit).toHaveBeenCalledWith(1);
  });

  test("a configuration loaded before the command line chose another one is not run", async () => {
    const u = setup();
    u.setLoaded("apex-legends");
    await flush();
    expect(u.findClips).not.toHaveBeenCalled();
    u.setLoaded("banner");
    await flush();
    expect(u.findClips).toHaveBeenCalledOnce();
  });

  test("earlier clips made from files are cleared before the run, and it is said", async () => {
    const u = setup({ cleared: 2 });
    u.setReady(true);
    await flush();
    expect(u.lines[0]).toEqual(["stdout", "[zelvane] cleared 2 earlier clips"]);
    expect(u.findClips).toHaveBeenCalledOnce();
  });

  test.each<[string, Options, string | undefined, boolean]>([
    ["a name no configuration is close to", { config: "nosuch", known: catalogue.map((c) => c.id) },
      `[zelvane] unknown configuration "nosuch"; none of the ${catalogue.length} known configurations is close to it`, true],
    ["a typing mistake", { config: "valorat", known: catalogue.map((c) => c.id) }, '[zelvane] unknown configuration "valorat"; close matches: valorant', true],
    ["a configuration of the user's own, mistyped, with -C alone", { config: "bannr", start: false }, '[zelvane] unknown configuration "bannr"; close matches: banner', true],
    ["no configuration at all", { config: undefined }, "[zelvane] no configuration chosen: give one with -c <id>", true],
    ["-s alone: said, and the window stays for the user", { config: "nosuch", close: false },
      `[zelvane] unknown configuration "nosuch"; none of the 2 known configurations is close to it`, false],
    ["an unknown configuration in a window that stays open", { config: "nosuch", start: false, close: false }, undefined, false],
  ])("%s: said on standard error, and with -C the program ends with status 2", async (_, options, said, ends) => {
    const u = setup(options);
    u.setReady(true);
    await flush();
    expect(u.findClips).not.toHaveBeenCalled();
    expect(u.lines).toEqual(said ? [["stderr", said]] : []);
    if (ends) expect(u.exit).toHaveBeenCalledExactlyOnceWith(2);
    else expect(u.exit).not.toHaveBeenCalled();
  });

  test.each([
    ["fortnight", ["fortnite"]],
    ["apex legends", ["apex-legends", "apex-legends-stat-tracker", "apex-legends-tensorflow"]],
    ["cod-warzone2", ["cod-warzone", "cod-warzone-2"]],
    ["warzone", ["cod-warzone", "cod-warzone-2", "cod-warzone-stat-tracker", "cod-warzone-tensorflow"]],
    ["x", []],
  ])("close matches of %j among the built-in configurations", (wanted, close) => {
    expect(closeMatches(wanted, catalogue.map((c) => c.id))).toEqual(close);
  });

  test("without -C the program stays open", async () => {
    const u = setup({ close: false });
    u.setReady(true);
    await flush();
    u.setJob({ status: "done" });
    await flush();
    expect(u.exit).not.toHaveBeenCalled();
  });

  test("an automatic timeline export is reported by its path", async () => {
    const u = setup({ timeline: "/out/zelvane-timeline-2026-01-02-03-04-05.otio" });
    u.setReady(true);
    await flush();
    u.setJob({ status: "done" });
    await flush();
    expect(u.lines.slice(-2)).toEqual([
      ["stdout", "[zelvane] timeline written to /out/zelvane-timeline-2026-01-02-03-04-05.otio"],
      ["stdout", "[zelvane] finished"],
    ]);
    expect(u.exit).toHaveBeenCalledWith(0);
  });
});
