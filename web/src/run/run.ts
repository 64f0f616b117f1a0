// The detection run: walks the input list one input at a time, asks the backend for a
// job on each, turns matching detections into clips and keeps every input's progress.
import { batch, createSignal, type Accessor } from "solid-js";
import { createStore, unwrap } from "solid-js/store";
import type { CommandArgs, CommandName, CommandResult } from "../bridge";
import type { LoadedConfig } from "../library/library";
import { logger } from "../log";
import { newId } from "../storage/ids";
import type { Clip, Source, SourceState, StoredSource, StoredTrigger, VodClip } from "../storage/types";
import { canTakeClips, clipWindow, placeClip } from "./clips";
import { buildJobConfig, manualTrigger, matchesTrigger, type RunTrigger } from "./job";
import { nextStepHint, type JobState, type NextStep } from "./status";

const log = logger("run");

export interface TriggerRunPayload {
  triggerId: string;
  value: unknown;
  timestamp: number;
  confidence?: number | null;
  matched?: boolean; // the native engine's answer for a text trigger's pattern
  robust?: boolean; // only the robust reading read this (absent for plain readings)
}

export interface RunDeps {
  invoke: <K extends CommandName>(name: K, args: CommandArgs<K>) => Promise<CommandResult<K>>;
  insideShell: () => boolean;
  settings: { get(key: "autoExport" | "folder" | "samplesPerSecond" | "fastScan" | "language" | "robustReading"): unknown };
  lists: { sources: { readonly items: StoredSource[] }; clips: { readonly items: Clip[] } };
  sourceStates: Readonly<Record<string, SourceState>>;
  mergeSourceState(id: string, fields: SourceState): void;
  // The stored clips; `current()` is the list after this page's own writes (see storage/clips).
  clips: { put(clip: Clip): Promise<unknown>; clear(): Promise<unknown>; current(): Clip[] };
  loadedConfig: () => LoadedConfig | undefined;
  selection: { selected: Accessor<Source | undefined>; applyDefault(): void };
  notices: { error(text: string): void };
  confirm: (o: { children: string; confirmLabel: string; confirmClass: string }) => Promise<boolean>;
  showDesktopOnly: () => void;
  // The player's video element (its current time places hand-made clips).
  video?: () => HTMLVideoElement | undefined;
  // The export of all clips into a folder (automatic export at the end of a run).
  exportClips?: (folder: string) => Promise<unknown>;
  // Whether a file exists (a missing file fails its input at once).
  exists?: (path: string) => Promise<boolean>;
}

export interface Run {
  jobState: Accessor<JobState>;
  speed: Accessor<number>;
  // The input being processed, while the run is started.
  currentInput: Accessor<StoredSource | undefined>;
  // Why the last job of an input failed, by source id.
  failures: Readonly<Record<string, string>>;
  // `keepClips`: start at once, without asking to clear the clips (an unattended start
  // clears what it may itself).
  findClips(options?: { keepClips?: boolean }): Promise<void>;
  processNextInput(): Promise<void>;
  stopProcessing(): Promise<void>;
  // `text`: what the trigger read (kept with the clip, a short's caption). `robust`: the
  // detection is a robust reading's (the clip is marked while only such made it).
  addClipFromDetection(source: Source, trigger: RunTrigger, t: number, text?: string, robust?: boolean): Promise<void>;
  addManualClip(): Promise<void>;
  canFindClips: Accessor<boolean>;
  nextStepHint: Accessor<NextStep>;
  // Backend event handlers.
  onTriggerRun(payload: TriggerRunPayload): void;
  onDuration(seconds: number): void;
  onSpeed(speed: number): void;
  onDone(): void;
  onJobFailed(payload: { message?: string } | null): void;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function createRun(deps: RunDeps): Run {
  const [jobState, setJobState] = createSignal<JobState>({ status: "ready" });
  const [speed, setSpeed] = createSignal(0);
  const [failures, setFailures] = createStore<Record<string, string>>({});

  const currentInput = () => {
    const s = jobState();
    return s.status === "started" ? deps.lists.sources.items[s.curInputIndex] : undefined;
  };

  async function addClipFromDetection(source: Source, trigger: RunTrigger, t: number, text?: string, robust = false): Promise<void> {
    if (!canTakeClips(source)) throw new Error(`manual cliping not supported for input type ${source.type}`);
    const duration = deps.sourceStates[source.id]?.duration ?? Infinity;
    const { start, end } = clipWindow(t, trigger.secondsBefore ?? 0, trigger.secondsAfter ?? 0, duration);
    const fresh: VodClip = {
      id: newId(), type: "vod", timeAdded: Date.now(), input: structuredClone({ ...source }), triggerId: trigger.id, start, end,
      ...(text ? { text } : {}),
    };
    if (robust) fresh.robust = true;
    // Consecutive detections arrive faster than the live list refreshes: each must see
    // the clips the last ones wrote, and every later edit of them.
    const placed = placeClip(deps.clips.current(), fresh);
    if (!placed) return;
    // A widened clip comes from the live list: store a plain copy, not the list's proxy.
    const stored: VodClip = { ...unwrap(placed), input: { ...unwrap(placed.input) } };
    await deps.clips.put(stored);
  }

  function fail(source: StoredSource | undefined, reason: string): void {
    log.error(`input failed: ${reason}`);
    if (source) setFailures(source.id, reason);
    deps.notices.error(reason);
  }

  async function startInput(source: StoredSource): Promise<"started" | "skip"> {
    const triggers = (deps.loadedConfig()?.triggers ?? []) as StoredTrigger[];
    const samples = Number(deps.settings.get("samplesPerSecond") ?? 2);
    let input: string;
    if (source.type === "file") {
      if (deps.exists && !(await deps.exists(source.path))) throw new Error(`File not found: ${source.path}`);
      input = source.path;
    } else if (source.type === "hls") {
      if (!source.vod) return "skip";
      const url = deps.sourceStates[source.id]?.playlistSources?.[0]?.url;
      if (!url) throw new Error(`Missing m3u8 for HLS source ${source.sourceUrl}`);
      input = url;
    } else if (source.type === "screen-capture") {
      return "skip";
    } else {
      throw new Error(`Unhandled case: ${(source as Source).type}`);
    }
    setFailures(source.id, undefined as unknown as string);
    // The "Language" setting recognises the job's text as it does the page's own; the
    // backend refuses a code that is not one.
    const language = deps.settings.get("language");
    // The configuration's own choice of the robust reading wins over the setting.
    const own = deps.loadedConfig()?.robustReading;
    const robust = typeof own === "boolean" ? own : deps.settings.get("robustReading") === true;
    const config = buildJobConfig(triggers, input, samples, deps.settings.get("fastScan") === true, typeof language === "string" ? language : "eng", robust);
    await deps.invoke("start_job", { config });
    return "started";
  }

  async function processNextInput(): Promise<void> {
    // A loop rather than recursion: skipped and failed inputs move on to the next one.
    for (;;) {
      if (!deps.loadedConfig()) {
        log.warn("Config removed before processing finished");
        setJobState({ status: "done" });
        return;
      }
      const state = jobState();
      const next = state.status === "started" ? state.curInputIndex + 1 : 0;
      const sources = deps.lists.sources.items;
      if (next >= sources.length) {
        if (deps.settings.get("autoExport") === true) {
          if (deps.exportClips) deps.exportClips(String(deps.settings.get("folder") ?? "")).catch((err: unknown) => deps.notices.error(errorText(err)));
          else log.warn("automatic export asked for, but no export is available");
        }
        setJobState({ status: "done" });
        return;
      }
      setJobState({ status: "started", curInputIndex: next });
      const source = sources[next]!;
      try {
        if ((await startInput(source)) === "started") return;
      } catch (err) {
        // The run goes on with the next input instead of waiting for a "done" that
        // will never come.
        fail(source, errorText(err));
      }
      // Stopped meanwhile: nothing more to start.
      if (jobState().status !== "started") return;
    }
  }

  async function findClips(options: { keepClips?: boolean } = {}): Promise<void> {
    if (!deps.insideShell()) {
      deps.showDesktopOnly();
      return;
    }
    if (!options.keepClips && deps.clips.current().length > 0) {
      const ok = await deps.confirm({ children: "Finding clips will clear all existing clips. Continue?", confirmLabel: "Go", confirmClass: "success" });
      if (!ok) return;
      deps.clips.clear().catch((err: unknown) => log.error(err));
      deps.selection.applyDefault();
    }
    batch(() => {
      for (const s of deps.lists.sources.items) if (s.type !== "screen-capture") deps.mergeSourceState(s.id, { progress: 0 });
    });
    await processNextInput();
  }

  async function stopProcessing(): Promise<void> {
    setJobState({ status: "stopped" });
    try {
      await deps.invoke("stop_job", {});
    } catch {
      // The run is stopped whatever the backend answers.
    }
  }

  function findTrigger(id: string): StoredTrigger | undefined {
    return deps.loadedConfig()?.triggers.find((t) => t.id === id);
  }

  function onTriggerRun(payload: TriggerRunPayload): void {
    const input = currentInput();
    if (!input) return;
    const trigger = findTrigger(payload.triggerId);
    if (!trigger) {
      log.warn(`No trigger found for id ${payload.triggerId}`);
      return;
    }
    try {
      // The native engine answers whether a reading matched (with a step limit, so a pattern
      // that backtracks without end cannot hold this thread); older events carry no answer.
      const matched = typeof payload.matched === "boolean" ? payload.matched : matchesTrigger(trigger, payload.value, payload.confidence);
      if (matched) {
        log.info(`${trigger.id} matched at ${payload.timestamp}s`);
        const text = typeof payload.value === "string" ? payload.value.trim() : undefined;
        addClipFromDetection(input, trigger, payload.timestamp, text, payload.robust === true).catch((err: unknown) => log.error(errorText(err)));
      }
    } finally {
      // Progress moves on whatever the match test made of the value.
      const state = deps.sourceStates[input.id];
      const progress = (payload.timestamp / (state?.duration ?? Infinity)) * 100;
      if (progress > (state?.progress ?? 0)) deps.mergeSourceState(input.id, { progress });
    }
  }

  const pathOf = (s: StoredSource) => (s.type === "file" ? s.path : s.type === "hls" ? s.sourceUrl : s.id);

  function onDuration(seconds: number): void {
    const input = currentInput();
    if (!input) {
      log.warn("No current processing input");
      return;
    }
    log.info(`${pathOf(input)} duration = ${seconds}s`);
    deps.mergeSourceState(input.id, { duration: seconds });
  }

  function onDone(): void {
    const input = currentInput();
    if (!input) {
      log.warn("No current processing input");
      return;
    }
    log.info(`finished ${pathOf(input)}`);
    deps.mergeSourceState(input.id, { progress: 100 });
    processNextInput().catch((err: unknown) => log.error(errorText(err)));
  }

  function onJobFailed(payload: { message?: string } | null): void {
    const input = currentInput();
    if (!input) return;
    // FFmpeg's line names the input already.
    fail(input, payload?.message ?? `${pathOf(input)}: the job failed`);
    processNextInput().catch((err: unknown) => log.error(errorText(err)));
  }

  async function addManualClip(): Promise<void> {
    const source = deps.selection.selected();
    if (!source) return;
    const video = deps.video?.();
    if (!video) throw new Error("No video element found");
    await addClipFromDetection(source, manualTrigger, video.currentTime);
  }

  const canFindClips = () => {
    if (jobState().status === "started") return false;
    if (!deps.loadedConfig()) return false;
    return deps.lists.sources.items.some((s) => s.type === "file" || (s.type === "hls" && s.origin === "twitch-vod"));
  };

  return {
    jobState,
    speed,
    currentInput,
    failures,
    findClips,
    processNextInput,
    stopProcessing,
    addClipFromDetection,
    addManualClip,
    canFindClips,
    nextStepHint: () => nextStepHint(deps.lists.sources.items, jobState().status),
    onTriggerRun,
    onDuration,
    onSpeed: (s) => setSpeed(typeof s === "number" ? s : 0),
    onDone,
    onJobFailed,
  };
}
