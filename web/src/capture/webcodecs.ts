// Screen recording, the replay buffer and Autoclip in a browser that offers WebCodecs,
// display capture and media-stream frame readers. The page only sends calls: the player's
// media stream is handed to the encoder worker (./encode.worker.ts) as frame and audio
// data streams, and the worker encodes (VP8, Opus), writes the recording into the file
// the user picked, keeps the replay window and stores replay clips (WebM) in the database.
//
// The worker lives from the first encoder call until it is stopped: on every change of
// the player's media stream, and whenever neither a recording nor the replay buffer is
// on. Stopping it loses what it holds (window, muxer, encoders).
import { createEffect, createSignal, on, onCleanup, untrack, type Accessor } from "solid-js";
import { errorText } from "../errors";
import { logger } from "../log";
import type { Source } from "../storage/types";
import { rpcCaller, transfer, type RpcEndpoint } from "../trigger/rpc";
import type { ClipNotification } from "../trigger";
import type { Capture } from "./capture";
import type { EncoderFunctions } from "./encoder";
import { AUDIO_CODEC, AUDIO_MUXER_CODEC, VIDEO_CODEC, VIDEO_MUXER_CODEC, type WebmMuxerOptions } from "./webm";

const log = logger("capture");

export const WEBM_RECORDING_NAME = "zelvane-recording.webm";
export const WEBM_RECORDING_TYPES = [{ description: "Video File", accept: { "video/webm": [".webm"] } }];
// Autoclip saves this long after the last match of a burst.
export const AUTOCLIP_DEBOUNCE_MS = 5000;
const MISSING_SIZE = "[webcodecs] missing video dimensions";

type Processor = new (init: { track: MediaStreamTrack }) => { readable: ReadableStream };
type SaveFilePicker = (options: { suggestedName: string; types: typeof WEBM_RECORDING_TYPES }) => Promise<FileSystemFileHandle>;

const platform = globalThis as {
  MediaStreamTrackProcessor?: Processor;
  VideoEncoder?: unknown;
  AudioEncoder?: unknown;
  showSaveFilePicker?: SaveFilePicker;
  navigator?: { mediaDevices?: { getDisplayMedia?: unknown } };
};

// True where this browser can capture and encode in the page.
export function webCodecsAvailable(): boolean {
  return (
    typeof platform.VideoEncoder === "function" &&
    typeof platform.MediaStreamTrackProcessor === "function" &&
    typeof platform.navigator?.mediaDevices?.getDisplayMedia === "function"
  );
}

export function videoEncoderConfig(track: MediaStreamTrack): VideoEncoderConfig {
  const { width, height } = track.getSettings();
  if (!width || !height) throw new Error(MISSING_SIZE);
  return { codec: VIDEO_CODEC, width, height };
}

export function audioEncoderConfig(track: MediaStreamTrack): AudioEncoderConfig & { bitrate: number } {
  const s = track.getSettings();
  const sampleRate = s.sampleRate ?? 48000;
  const sampleSize = s.sampleSize ?? 16;
  const numberOfChannels = s.channelCount ?? 1;
  return { codec: AUDIO_CODEC, sampleRate, numberOfChannels, bitrate: sampleRate * sampleSize * numberOfChannels };
}

// The muxer's description of a stream. The audio track is declared with the channel count
// its encoder is given, so a stereo capture is not labelled mono.
export function muxerOptionsFor(stream: MediaStream): WebmMuxerOptions {
  const options: WebmMuxerOptions = { target: "buffer", firstTimestampBehavior: "offset" };
  const video = stream.getVideoTracks()[0];
  const audio = stream.getAudioTracks()[0];
  if (video) {
    const { width, height } = video.getSettings();
    if (!width || !height) throw new Error(MISSING_SIZE);
    options.video = { codec: VIDEO_MUXER_CODEC, width, height };
  }
  if (audio) {
    const rates = typeof audio.getCapabilities === "function" ? audio.getCapabilities().sampleRate : undefined;
    options.audio = { codec: AUDIO_MUXER_CODEC, sampleRate: rates?.max ?? 48000, numberOfChannels: audio.getSettings().channelCount ?? 1 };
  }
  return options;
}

export interface WebCodecsCaptureDeps {
  // The player's media stream (a screen capture's, or a live channel's captured element).
  stream: Accessor<MediaStream | undefined>;
  video: Accessor<HTMLVideoElement | undefined>;
  selected: Accessor<Source | undefined>;
  replayBufferDuration: Accessor<number>;
  notices: { success(text: string): void; error(text: string): void };
  spawn?: () => Worker;
  showSaveFilePicker?: SaveFilePicker;
  setTimer?: (f: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

function spawnEncoderWorker(): Worker {
  return new Worker(new URL("./encode.worker.ts", import.meta.url));
}

// Must be made inside a reactive root: it starts its effect modules (onMediaStream,
// onStopEncoding, onReplayBufferDurationChange) there.
export function createWebCodecsCapture(deps: WebCodecsCaptureDeps): Capture {
  const [recording, setRecording] = createSignal(false);
  const [replayBufferOn, setReplayBufferOn] = createSignal(false);
  const [autoclipOn, setAutoclipOn] = createSignal(false);
  const [autoclipSaves, setAutoclipSaves] = createSignal<{ id: string; start: number; end: number; triggerIds: string[] }[]>([]);
  const setTimer = deps.setTimer ?? ((f: () => void, ms: number) => setTimeout(f, ms));
  const clearTimer = deps.clearTimer ?? ((h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>));
  let encoderRunning = false;
  let worker: Worker | undefined;
  // The track copies whose frames the worker reads; stopped with the worker.
  let copies: MediaStreamTrack[] = [];
  let autoclipTimer: unknown;
  let autoclipTriggers = new Set<string>();

  // Calls are posted at once: the worker delivers messages that came before its script ran.
  const call = rpcCaller<EncoderFunctions>(async () => {
    worker ??= (deps.spawn ?? spawnEncoderWorker)();
    return worker as unknown as RpcEndpoint;
  });

  const live = () => {
    const s = deps.selected();
    const liveSource = s?.type === "screen-capture" || (s?.type === "hls" && !s.vod);
    return liveSource && deps.stream() !== undefined;
  };

  function stopEncoderWorker(): void {
    if (!worker) return;
    worker.terminate();
    worker = undefined;
    encoderRunning = false;
    for (const t of copies) t.stop();
    copies = [];
    log.info("[webcodecs] encoder worker stopped");
  }

  async function startEncoders(): Promise<void> {
    const stream = deps.stream();
    if (!stream) throw new Error("No media stream");
    const video = stream.getVideoTracks()[0];
    const audio = typeof platform.AudioEncoder === "function" ? stream.getAudioTracks()[0] : undefined;
    if (!video && !audio) log.warn("Recording with no media tracks");
    const Processor = platform.MediaStreamTrackProcessor!;
    const readable = (track: MediaStreamTrack) => {
      const copy = track.clone();
      copies.push(copy);
      return transfer(new Processor({ track: copy }).readable);
    };
    const report = (what: string) => (err: unknown) => log.error(`[webcodecs] ${what}:`, errorText(err));
    if (video) {
      const config = videoEncoderConfig(video);
      await call.setVideoStream(readable(video) as ReadableStream<VideoFrame>);
      await call.initVideoEncoder(config);
      call.encodeVideo().catch(report("video"));
    }
    if (audio) {
      const config = audioEncoderConfig(audio);
      await call.setAudioStream(readable(audio) as ReadableStream<AudioData>);
      await call.initAudioEncoder(config);
      call.encodeAudio().catch(report("audio"));
    }
    if (replayBufferOn()) await call.startReplayBuffer(deps.replayBufferDuration());
    encoderRunning = true;
  }

  async function finishRecording(): Promise<void> {
    try {
      await call.stopRecording();
      deps.notices.success("Recording saved");
    } catch (err) {
      log.error("[record] cannot finish the recording:", errorText(err));
      deps.notices.error(errorText(err));
    }
    setRecording(false);
  }

  async function toggleRecording(): Promise<void> {
    if (recording()) {
      await call.stopRecording();
      setRecording(false);
      return;
    }
    const stream = deps.stream();
    if (!stream) throw new Error("No media stream");
    const picker = deps.showSaveFilePicker ?? platform.showSaveFilePicker?.bind(globalThis);
    if (!picker) throw new Error("This browser cannot save files");
    let handle: FileSystemFileHandle;
    try {
      handle = await picker({ suggestedName: WEBM_RECORDING_NAME, types: WEBM_RECORDING_TYPES });
    } catch (err) {
      // Closing the picker is an answer, not a failure.
      if (err instanceof Error && err.name === "AbortError") return;
      throw err;
    }
    await call.setFileHandle(handle);
    await call.initMuxer(muxerOptionsFor(stream));
    if (!encoderRunning) await startEncoders();
    await call.startRecording();
    setRecording(true);
  }

  async function startReplayBuffer(): Promise<void> {
    if (!encoderRunning) await startEncoders();
    await call.startReplayBuffer(deps.replayBufferDuration());
    setReplayBufferOn(true);
  }

  async function toggleReplayBuffer(): Promise<void> {
    if (replayBufferOn()) setReplayBufferOn(false);
    else await startReplayBuffer();
  }

  async function toggleAutoclip(): Promise<void> {
    if (autoclipOn()) {
      setAutoclipOn(false);
      return;
    }
    if (!replayBufferOn()) await startReplayBuffer();
    setAutoclipOn(true);
  }

  async function saveReplayClip(): Promise<string> {
    if (!replayBufferOn()) throw new Error("no replay buffer");
    const stream = deps.stream();
    if (!stream) throw new Error("no media stream");
    return call.clip(muxerOptionsFor(stream));
  }

  // Autoclip: one save 5 s after the last match of a burst.
  function onClipNotification(n: ClipNotification): void {
    if (!replayBufferOn() || !autoclipOn()) return;
    autoclipTriggers.add(n.triggerId);
    if (autoclipTimer !== undefined) clearTimer(autoclipTimer);
    autoclipTimer = setTimer(() => {
      autoclipTimer = undefined;
      const triggerIds = [...autoclipTriggers];
      autoclipTriggers = new Set();
      saveReplayClip().then(
        (id) => {
          setAutoclipSaves((list) => [...list, { id, start: 0, end: 0, triggerIds }]);
          deps.notices.success(`Autoclip saved a clip (${triggerIds.join(", ")})`);
        },
        (err: unknown) => log.error("Autoclip could not save:", errorText(err)),
      );
    }, AUTOCLIP_DEBOUNCE_MS);
  }

  // onMediaStream: a new stream stops the worker; with a recording or the replay buffer on,
  // the encoders start again once the element has loaded the new stream's data. A
  // recording is finalised first: a file stream that is never closed keeps nothing.
  let change = Promise.resolve();
  createEffect(
    on(
      deps.stream,
      (stream) => {
        const finish = untrack(recording) && worker ? finishRecording() : Promise.resolve();
        let undone = false;
        const video = untrack(deps.video);
        const start = () => {
          if (!undone && deps.stream() === stream)
            startEncoders().catch((err: unknown) => log.error("[webcodecs] cannot restart the encoders:", errorText(err)));
        };
        const loaded = () => void (change = change.then(start));
        change = change.then(() => finish).then(() => {
          stopEncoderWorker();
          if (undone || !stream || !untrack(() => recording() || replayBufferOn())) return;
          if (!video || (video.srcObject === stream && video.readyState >= 2)) start();
          else video.addEventListener("loadeddata", loaded, { once: true });
        });
        onCleanup(() => {
          undone = true;
          video?.removeEventListener("loadeddata", loaded);
        });
      },
      { defer: true },
    ),
  );
  // onStopEncoding.
  createEffect(() => {
    if (!replayBufferOn() && !recording()) untrack(stopEncoderWorker);
  });
  // onReplayBufferDurationChange.
  createEffect(() => {
    if (!replayBufferOn()) return;
    const seconds = deps.replayBufferDuration();
    untrack(() => {
      if (worker) call.setReplayBufferDurationInWorker(seconds).catch((err: unknown) => log.error(errorText(err)));
    });
  });
  onCleanup(stopEncoderWorker);

  return {
    kind: "webcodecs",
    recording,
    replayBufferOn,
    autoclipOn,
    live,
    windowSeconds: deps.replayBufferDuration,
    toggleRecording,
    toggleReplayBuffer,
    toggleAutoclip,
    saveReplayClip,
    onClipNotification,
    // The page's own capture has no native detection: its worker reads the picture.
    setLiveDetection: () => undefined,
    onLiveDetection: () => undefined,
    // The replay window is cut by the worker's own clock; the picture's clock is not needed.
    setClock: () => undefined,
    ended: () => setRecording(false),
    autoclipSaves,
  };
}
