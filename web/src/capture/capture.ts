// Screen capture, recording, the replay buffer and Autoclip, page side. In the desktop
// window the program captures the screen itself (../capture/native.ts explains the
// native commands): the page's controls start and stop it, a recording is written by it
// into the file the user picked, and replay clips are joined by it from its one-second
// segments, then stored in the page's database like every replay-buffer clip.
import { createSignal, type Accessor } from "solid-js";
import type { CommandArgs, CommandName, CommandResult, NativeCaptureStatus, NativeClipFile } from "../bridge";
import { logger } from "../log";
import { newId } from "../storage/ids";
import type { ReplayBufferClip, Source, SourceState, StoredTrigger } from "../storage/types";
import { fileUrl, type ServerAccess } from "../player/urls";
import {
  autoclipHoldSeconds,
  autoclipWindowSeconds,
  captureTimeOf,
  createAutoclipPlanner,
  type AutoclipWindow,
  type ClockReading,
} from "./autoclip";
import type { ClipNotification } from "../trigger";
import type { TriggerRun } from "../bridge";
import { matchesTrigger } from "../run/job";

const log = logger("capture");

type Invoke = <K extends CommandName>(name: K, args: CommandArgs<K>) => Promise<CommandResult<K>>;

export const RECORDING_NAME = "zelvane-recording.ts";
export const RECORDING_FILTERS = [{ name: "Video File", extensions: ["ts"] }];
export const CLIP_MIME = "video/mp4";
// How long Autoclip waits for a window's end beyond its post-roll before giving up.
const AUTOCLIP_POLL_MS = 500;

export interface CaptureDeps {
  invoke: Invoke;
  replayBufferDuration: Accessor<number>;
  selected: Accessor<Source | undefined>;
  sourceStates: Readonly<Record<string, SourceState>>;
  putClip(clip: ReplayBufferClip): Promise<unknown>;
  serverAccess: () => Promise<ServerAccess>;
  // The enabled triggers of the loaded configuration (their pre- and post-rolls).
  triggers: Accessor<readonly StoredTrigger[]>;
  notices: { success(text: string): void; error(text: string): void };
  fetch?: typeof fetch;
  setTimer?: (f: () => void, ms: number) => unknown;
}

export interface Capture {
  // Which path captures: the program's own ("native", the default) or the page's
  // encoder worker ("webcodecs", ./webcodecs.ts).
  kind?: "native" | "webcodecs";
  recording: Accessor<boolean>;
  replayBufferOn: Accessor<boolean>;
  autoclipOn: Accessor<boolean>;
  // The native capture runs for the selected screen-capture source (its live picture).
  live: Accessor<boolean>;
  // Seconds the native replay window keeps (the setting, or more for Autoclip).
  windowSeconds: Accessor<number>;
  toggleRecording(): Promise<void>;
  toggleReplayBuffer(): Promise<void>;
  toggleAutoclip(): Promise<void>;
  // Stores the last n seconds ("replayBufferDuration") as a replay-buffer clip; answers its id.
  saveReplayClip(): Promise<string>;
  // Autoclip: a trigger matched in the live picture (the page's trigger worker).
  onClipNotification(n: ClipNotification): void;
  // Whether the native live detection runs for the capture (its readings then decide).
  setLiveDetection(on: boolean): void;
  // Autoclip: a reading of the native live detection (capture-clock time).
  onLiveDetection(run: TriggerRun): void;
  // The latest reading of the live picture's clock (media time vs capture time).
  setClock(reading: ClockReading | undefined): void;
  // The native capture ended or stopped: clears recording.
  ended(): void;
  // The clips Autoclip saved so far in this page (ids), for the tests and the log.
  autoclipSaves: Accessor<{ id: string; start: number; end: number; triggerIds: string[] }[]>;
}

export function createCapture(deps: CaptureDeps): Capture {
  const [recording, setRecording] = createSignal(false);
  const [replayBufferOn, setReplayBufferOn] = createSignal(false);
  const [autoclipOn, setAutoclipOn] = createSignal(false);
  const [autoclipSaves, setAutoclipSaves] = createSignal<{ id: string; start: number; end: number; triggerIds: string[] }[]>([]);
  const doFetch = deps.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init));
  const setTimer = deps.setTimer ?? ((f: () => void, ms: number) => setTimeout(f, ms));
  let clock: ClockReading | undefined;
  let nativeDetection = false;
  // Capture time of the newest reading of the native live detection.
  let readUntil = -Infinity;
  const planner = createAutoclipPlanner();
  let saving = Promise.resolve();

  const live = () => {
    const s = deps.selected();
    return s?.type === "screen-capture" && deps.sourceStates[s.id]?.nativeCapture !== undefined;
  };
  const windowSeconds = () => {
    const n = deps.replayBufferDuration();
    return autoclipOn() ? autoclipWindowSeconds(deps.triggers().filter((t) => t.enabled), n) : n;
  };

  function requireLive(): void {
    if (!live()) throw new Error("No media stream");
  }

  // Takes over a clip file of the native capture: its bytes go into the database, the
  // file is deleted.
  async function store(file: NativeClipFile): Promise<string> {
    const access = await deps.serverAccess();
    const response = await doFetch(fileUrl(access, file.path));
    if (!response.ok) throw new Error(`cannot read the clip ${file.path}: status ${response.status}`);
    const data = new Uint8Array(await response.arrayBuffer());
    const id = newId();
    await deps.putClip({ id, type: "replay-buffer", timeAdded: Date.now(), data, duration: Math.round(file.duration), mimeType: CLIP_MIME });
    deps.invoke("capture_release_clip", { path: file.path }).catch((err: unknown) => log.warn("cannot delete", file.path, String(err)));
    log.info(`[replay-buffer] clip saved to indexeddb with id: ${id}`);
    return id;
  }

  async function toggleRecording(): Promise<void> {
    if (recording()) {
      const path = await deps.invoke("capture_record_stop", {});
      setRecording(false);
      deps.notices.success(`Recording saved to ${path}`);
      return;
    }
    requireLive();
    const path = await deps.invoke("shell.dialog.save", { defaultPath: RECORDING_NAME, filters: RECORDING_FILTERS });
    if (!path) return;
    await deps.invoke("capture_record_start", { path });
    log.info("[record] starting", path);
    setRecording(true);
  }

  async function toggleReplayBuffer(): Promise<void> {
    if (replayBufferOn()) {
      setReplayBufferOn(false);
      return;
    }
    requireLive();
    await deps.invoke("capture_set_window", { seconds: windowSeconds() });
    log.info("[replay-buffer] starting");
    setReplayBufferOn(true);
  }

  async function toggleAutoclip(): Promise<void> {
    if (autoclipOn()) {
      setAutoclipOn(false);
      return;
    }
    if (!replayBufferOn()) await toggleReplayBuffer();
    setAutoclipOn(true);
    await deps.invoke("capture_set_window", { seconds: windowSeconds() });
  }

  async function saveReplayClip(): Promise<string> {
    if (!replayBufferOn()) throw new Error("no replay buffer");
    if (!live()) throw new Error("no media stream");
    log.info("[replay-buffer] clipping");
    const file = await deps.invoke("capture_clip", { seconds: deps.replayBufferDuration() });
    return store(file);
  }

  // Saves the windows whose post-roll has been captured and that no later match can
  // join (the live picture has passed their end by the hold), one at a time. Without a
  // live picture no match comes, so nothing holds a window back.
  async function saveReady(): Promise<void> {
    const status = await deps.invoke("capture_status", {});
    if (!status.running) return;
    const hold = autoclipHoldSeconds(deps.triggers().filter((t) => t.enabled));
    // A later match reads a frame at least as new as the newest reading (of the native
    // detection, or of the live picture the worker reads).
    const closedUntil = nativeDetection ? readUntil - hold : clock ? clock.captureTime - hold : Infinity;
    for (const w of planner.ready(status.capturedUntil, closedUntil)) await saveWindow(w);
  }

  async function saveWindow(w: AutoclipWindow): Promise<void> {
    const part = planner.unsaved(w);
    if (!part) return;
    const file = await deps.invoke("capture_clip", { start: part.start, end: part.end, wait: 2 });
    planner.saved(file.end);
    const id = await store(file);
    setAutoclipSaves((list) => [...list, { id, start: file.start, end: file.end, triggerIds: part.triggerIds }]);
    deps.notices.success(`Autoclip saved a clip (${part.triggerIds.join(", ")})`);
  }

  function schedule(): void {
    if (planner.pending().length === 0) return;
    setTimer(() => {
      saving = saving
        .then(saveReady)
        .catch((err: unknown) => log.error("Autoclip could not save:", err instanceof Error ? err.message : String(err)))
        .then(schedule);
    }, AUTOCLIP_POLL_MS);
  }

  function onClipNotification(n: ClipNotification): void {
    if (!autoclipOn() || !replayBufferOn() || !live()) return;
    if (!clock) {
      log.warn("Autoclip: the live picture's clock is not known yet; match ignored");
      return;
    }
    add(n.triggerId, captureTimeOf(n.frameTime, clock));
  }

  function onLiveDetection(run: TriggerRun): void {
    if (!Number.isFinite(run.timestamp)) return;
    readUntil = Math.max(readUntil, run.timestamp);
    if (!autoclipOn() || !replayBufferOn() || !live()) return;
    const trigger = deps.triggers().find((t) => t.id === run.triggerId);
    if (!trigger) return;
    const matched = typeof run.matched === "boolean" ? run.matched : matchesTrigger(trigger, run.value, run.confidence);
    if (!matched) return;
    log.info(`Autoclip: ${run.triggerId} matched at ${run.timestamp.toFixed(1)} s`);
    add(run.triggerId, run.timestamp);
  }

  function add(triggerId: string, time: number): void {
    const trigger = deps.triggers().find((t) => t.id === triggerId);
    const wasIdle = planner.pending().length === 0;
    const added = planner.add({
      triggerId,
      time,
      secondsBefore: trigger?.secondsBefore ?? 0,
      secondsAfter: trigger?.secondsAfter ?? 0,
    });
    if (added && wasIdle) schedule();
  }

  return {
    recording,
    replayBufferOn,
    autoclipOn,
    live,
    windowSeconds,
    toggleRecording,
    toggleReplayBuffer,
    toggleAutoclip,
    saveReplayClip,
    onClipNotification,
    setLiveDetection: (on) => {
      nativeDetection = on;
      if (on) readUntil = -Infinity;
    },
    onLiveDetection,
    setClock: (reading) => (clock = reading),
    ended: () => setRecording(false),
    autoclipSaves,
  };
}

export type { NativeCaptureStatus };
