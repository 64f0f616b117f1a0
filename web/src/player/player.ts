// The player: the one video element of the window and the values it publishes for the
// rest of the page (current time, paused, ready state, aspect ratio, frames of the
// selection). What the element plays is set up by the effect modules in effects.ts.
import { createMemo, createSignal, onCleanup, type Accessor } from "solid-js";
import type { CommandArgs, CommandName, CommandResult } from "../bridge";
import { logger } from "../log";
import type { Source, SourceState } from "../storage/types";
import { createFrameSource, type FrameSource } from "./frames";

const log = logger("player");

export type ReadyState = "nothing" | "metadata" | "current data" | "future data" | "enough data";

const READY_STATES: readonly ReadyState[] = ["nothing", "metadata", "current data", "future data", "enough data"];

// The element's numeric ready state by name.
export function readyStateName(n: number): ReadyState {
  return READY_STATES[Math.max(0, Math.min(4, Math.trunc(n) || 0))]!;
}

export const DEFAULT_ASPECT_RATIO = 16 / 9;

// Width over height; the previous ratio when the element does not know its size (audio
// only, or before metadata).
export function aspectRatioOf(width: number, height: number, previous: number): number {
  return width > 0 && height > 0 ? width / height : previous;
}

// What is drawn over the element.
export type Overlay = "welcome" | "missing" | "incompatible" | "crops";

export function overlayFor(selected: Source | undefined, state: SourceState | undefined): Overlay {
  if (!selected) return "welcome";
  if (selected.type === "file" && state?.error) return state.error;
  return "crops";
}

// The element is hidden while nothing is selected or the selected file cannot play.
export function elementHidden(selected: Source | undefined, state: SourceState | undefined): boolean {
  return overlayFor(selected, state) !== "crops";
}

// The sources whose duration the element's metadata gives.
export function keepsDuration(selected: Source | undefined): boolean {
  return selected?.type === "file" || (selected?.type === "hls" && selected.origin === "twitch-vod");
}

// Whether the selection has a media stream (or drawable frames) now. Files and HLS
// sources have one once the element has reached "enough data" for them; a screen capture
// has its live stream; a clip has none.
export function hasFrames(selected: Source | undefined, reachedEnough: boolean, captureStream: MediaStream | undefined): boolean {
  if (!selected) return false;
  if (selected.type === "file" || selected.type === "hls") return reachedEnough;
  // The program's own capture plays as a live stream in the element: its frames are
  // drawable once it has enough data.
  if (selected.type === "screen-capture") return captureStream !== undefined || reachedEnough;
  return false;
}

type Invoke = <K extends CommandName>(name: K, args: CommandArgs<K>) => Promise<CommandResult<K>>;

export interface PlayerDeps {
  selected: Accessor<Source | undefined>;
  sourceStates: Readonly<Record<string, SourceState>>;
  mergeSourceState(id: string, fields: SourceState): void;
  invoke: Invoke;
}

export interface Player {
  video: Accessor<HTMLVideoElement | undefined>;
  currentTime: Accessor<number>;
  paused: Accessor<boolean>;
  readyState: Accessor<ReadyState>;
  aspectRatio: Accessor<number>;
  frames: FrameSource;
  // The media stream of the selection (see FrameSource.stream).
  stream: Accessor<MediaStream | undefined>;
  // Called by the component with its element (and with undefined when it goes).
  mount(video: HTMLVideoElement | undefined): void;
}

type CapturingVideo = HTMLVideoElement & { captureStream?: () => MediaStream };

export function createPlayer(deps: PlayerDeps): Player {
  const [video, setVideo] = createSignal<HTMLVideoElement>();
  const [currentTime, setCurrentTime] = createSignal(0);
  const [paused, setPaused] = createSignal(true);
  const [readyState, setReadyState] = createSignal<ReadyState>("nothing");
  const [aspectRatio, setAspectRatio] = createSignal(DEFAULT_ASPECT_RATIO);
  // "Enough data" reached for what the element holds now; reset when it loads anew.
  const [reachedEnough, setReachedEnough] = createSignal(false);

  let detach: (() => void) | undefined;

  function attach(v: HTMLVideoElement): () => void {
    const record = () => {
      const state = readyStateName(v.readyState);
      setReadyState(state);
      if (state === "enough data") setReachedEnough(true);
    };
    const selectedFile = () => {
      const s = deps.selected();
      return s?.type === "file" ? s : undefined;
    };
    const handlers: Record<string, () => void> = {
      play: () => setPaused(false),
      pause: () => setPaused(true),
      loadstart: () => {
        setReachedEnough(false);
        record();
      },
      emptied: () => {
        setReachedEnough(false);
        record();
      },
      loadedmetadata: () => {
        record();
        setAspectRatio((prev) => aspectRatioOf(v.videoWidth, v.videoHeight, prev));
        const s = deps.selected();
        if (s && keepsDuration(s) && Number.isFinite(v.duration)) deps.mergeSourceState(s.id, { duration: v.duration });
      },
      loadeddata: () => {
        const file = selectedFile();
        if (file && deps.sourceStates[file.id]?.error) deps.mergeSourceState(file.id, { error: undefined });
        record();
      },
      canplay: record,
      canplaythrough: record,
      waiting: record,
      error: () => {
        const file = selectedFile();
        if (!file) return;
        const { id, path } = file;
        deps.invoke("shell.fs.exists", { path }).then(
          (exists) => {
            // The answer is for the file that failed; the selection may have moved on.
            if (selectedFile()?.id !== id) return;
            if (exists) log.warn("file exists but cannot play", path);
            else log.warn("file does not exist", path);
            deps.mergeSourceState(id, { error: exists ? "incompatible" : "missing" });
          },
          (err: unknown) => log.error("cannot check the file", path, err instanceof Error ? err.message : err),
        );
      },
    };
    for (const [name, handler] of Object.entries(handlers)) v.addEventListener(name, handler);
    setPaused(v.paused);
    record();

    // The time of every presented frame. WebKitGTK calls frame callbacks irregularly (at
    // times not for seconds), so the display's pace and the element's time updates keep
    // the value moving too.
    let stopped = false;
    let frameRequest: number | undefined;
    let displayRequest: number | undefined;
    const viaFrames = typeof v.requestVideoFrameCallback === "function";
    const onFrame = () => {
      if (stopped) return;
      setCurrentTime(v.currentTime);
      frameRequest = v.requestVideoFrameCallback(onFrame);
    };
    const onDisplay = () => {
      if (stopped) return;
      setCurrentTime(v.currentTime);
      displayRequest = requestAnimationFrame(onDisplay);
    };
    if (viaFrames) onFrame();
    if (typeof requestAnimationFrame === "function") onDisplay();
    // Seeks and time updates, also where neither callback runs.
    const seeked = () => setCurrentTime(v.currentTime);
    for (const name of ["seeked", "emptied", "timeupdate"]) v.addEventListener(name, seeked);

    return () => {
      stopped = true;
      if (frameRequest !== undefined) v.cancelVideoFrameCallback(frameRequest);
      if (displayRequest !== undefined) cancelAnimationFrame(displayRequest);
      for (const [name, handler] of Object.entries(handlers)) v.removeEventListener(name, handler);
      for (const name of ["seeked", "emptied", "timeupdate"]) v.removeEventListener(name, seeked);
    };
  }

  function mount(v: HTMLVideoElement | undefined): void {
    detach?.();
    detach = v ? attach(v) : undefined;
    setVideo(v);
  }
  onCleanup(() => mount(undefined));

  const captureStreamOf = () => {
    const s = deps.selected();
    return s?.type === "screen-capture" ? deps.sourceStates[s.id]?.stream : undefined;
  };
  const framesAvailable = createMemo(() => hasFrames(deps.selected(), reachedEnough(), captureStreamOf()));

  // The selection's media stream: a capture's own stream, or the element's captured
  // stream once it has enough data where the platform can capture an element.
  const stream = createMemo<MediaStream | undefined>(() => {
    const s = deps.selected();
    if (s?.type === "screen-capture") return captureStreamOf();
    if (!framesAvailable()) return undefined;
    const v = video() as CapturingVideo | undefined;
    return typeof v?.captureStream === "function" ? v.captureStream() : undefined;
  });

  const frames = createFrameSource({ video, stream, drawable: framesAvailable });

  return { video, currentTime, paused, readyState, aspectRatio, frames, stream, mount };
}
