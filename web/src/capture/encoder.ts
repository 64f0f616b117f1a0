// The encoder worker's functions (called by the page through the worker call protocol):
// the video frames and audio data of a live picture are encoded with WebCodecs (VP8,
// Opus); each encoded chunk goes into the recording's file muxer while a recording runs
// and into the replay window while the replay buffer runs. Everything here runs on the
// worker's one thread: the video loop and the audio pipe interleave at their awaits and
// share the flags, the window and the muxer without locks.
import { FileSystemWritableFileStreamTarget, Muxer } from "webm-muxer";
import type { ReplayBufferClip } from "../storage/types";
import { bufferDuration, createReplayBuffer, trimTrack } from "./replay-buffer";
import { replayWebm, type ChunkMetadata, type EncodedChunk, type EncodedReplayBuffer, type TrackConfigs, type WebmMuxerOptions } from "./webm";

// A forced key frame each second keeps the replay window's start (a key chunk) close to
// the requested length.
export const KEY_FRAME_INTERVAL_US = 1_000_000;
// Frames waiting in the video encoder beyond this are dropped (never a forced key frame),
// so a slow encoder costs frames, not memory.
export const MAX_ENCODE_QUEUE = 8;

export interface EncoderLog {
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export interface EncoderWorkerDeps {
  storeClip(clip: ReplayBufferClip): Promise<unknown>;
  newId(): string;
  log: EncoderLog;
}

type FileMuxer = Muxer<FileSystemWritableFileStreamTarget>;

export function createEncoderFunctions(deps: EncoderWorkerDeps) {
  const { log } = deps;
  let videoStream: ReadableStream<VideoFrame> | undefined;
  let audioStream: ReadableStream<AudioData> | undefined;
  let fileHandle: FileSystemFileHandle | undefined;
  let writable: FileSystemWritableFileStream | undefined;
  let muxer: FileMuxer | undefined;
  // A recording's file begins with a video key chunk.
  let muxerHasKey = false;
  // The file was finalised when the video track ended, before the page stopped recording.
  let fileDone = false;
  let videoEncoder: VideoEncoder | undefined;
  let audioEncoder: AudioEncoder | undefined;
  let lastKeyFrame = 0;
  let recordingActive = false;
  let replayActive = false;
  let replay: EncodedReplayBuffer | undefined;
  const configs: TrackConfigs = {};

  function onVideoChunk(chunk: EncodedVideoChunk, metadata?: EncodedVideoChunkMetadata): void {
    if (metadata?.decoderConfig) configs.video = metadata;
    try {
      if (recordingActive && muxer && (muxerHasKey || chunk.type === "key")) {
        muxerHasKey = true;
        muxer.addVideoChunk(chunk, metadata ?? (configs.video as EncodedVideoChunkMetadata));
      }
    } catch (err) {
      log.error("[muxer] cannot add a video chunk:", err);
    }
    if (replayActive && replay) {
      replay.videoChunks.push({ chunk: chunk as EncodedChunk, metadata });
      trimTrack(replay.videoChunks, replay.durationSeconds);
    }
  }

  function onAudioChunk(chunk: EncodedAudioChunk, metadata?: EncodedAudioChunkMetadata): void {
    if (metadata?.decoderConfig) configs.audio = metadata;
    try {
      // Audio joins the file with its video's first key chunk.
      if (recordingActive && muxer && (muxerHasKey || !videoEncoder)) muxer.addAudioChunk(chunk, metadata ?? (configs.audio as EncodedAudioChunkMetadata));
    } catch (err) {
      log.error("[muxer] cannot add an audio chunk:", err);
    }
    if (replayActive && replay) {
      replay.audioChunks.push({ chunk: chunk as EncodedChunk, metadata });
      trimTrack(replay.audioChunks, replay.durationSeconds);
    }
  }

  async function finalizeFile(): Promise<void> {
    if (!muxer) throw new Error("no muxer");
    if (!writable) throw new Error("no writable stream");
    const [m, w] = [muxer, writable];
    muxer = undefined;
    writable = undefined;
    fileDone = true;
    m.finalize();
    log.info("[muxer] finalized");
    await w.close();
    log.info("[filesystem] writable stream closed");
  }

  function requireEncoder(): void {
    if (!videoEncoder && !audioEncoder) throw new Error("no video or audio encoder configured");
  }

  return {
    setVideoStream(stream: ReadableStream<VideoFrame>) {
      videoStream = stream;
      log.info("got video stream");
    },
    setAudioStream(stream: ReadableStream<AudioData>) {
      audioStream = stream;
      log.info("got audio track");
    },
    setFileHandle(handle: FileSystemFileHandle) {
      fileHandle = handle;
      log.info("got file handle");
    },
    async initMuxer(options: WebmMuxerOptions) {
      if (!fileHandle) throw new Error("no file handle");
      let stream: FileSystemWritableFileStream | undefined;
      try {
        stream = await fileHandle.createWritable();
      } catch (err) {
        log.error("createWritable:", err);
      }
      if (!stream) throw new Error("could not create writable file stream");
      writable = stream;
      muxer = new Muxer({ ...options, target: new FileSystemWritableFileStreamTarget(stream) });
      muxerHasKey = false;
      fileDone = false;
      log.info("[muxer] initialized with options:", JSON.stringify(options));
    },
    initVideoEncoder(config: VideoEncoderConfig) {
      videoEncoder = new VideoEncoder({ output: onVideoChunk, error: (err) => log.error("[webcodecs] video encoder:", err) });
      videoEncoder.configure(config);
    },
    initAudioEncoder(config: AudioEncoderConfig) {
      audioEncoder = new AudioEncoder({ output: onAudioChunk, error: (err) => log.error("[webcodecs] audio encoder:", err) });
      audioEncoder.configure(config);
    },
    async encodeVideo() {
      if (!videoEncoder) throw new Error("no video encoder");
      if (!videoStream) throw new Error("no video stream");
      const encoder = videoEncoder;
      log.info("[webcodecs] starting video encoder");
      const reader = videoStream.getReader();
      for (;;) {
        const { done, value: frame } = await reader.read();
        if (done) {
          if (encoder.state === "configured") {
            await encoder.flush().catch((err: unknown) => log.error("[webcodecs] flush:", err));
            encoder.close();
          }
          log.info("[webcodecs] finished reading track");
          break;
        }
        if (!frame) {
          log.warn("[webcodecs] missing frame");
          continue;
        }
        const keyFrame = frame.timestamp - lastKeyFrame >= KEY_FRAME_INTERVAL_US;
        if (keyFrame) lastKeyFrame = frame.timestamp;
        try {
          if (encoder.state === "configured" && (keyFrame || encoder.encodeQueueSize < MAX_ENCODE_QUEUE)) encoder.encode(frame, { keyFrame });
        } catch (err) {
          log.error("[webcodecs] encode:", err);
        } finally {
          frame.close();
        }
      }
      log.info("[webcodecs] video encoder exiting");
      if (muxer) await finalizeFile();
    },
    async encodeAudio() {
      if (!audioEncoder) throw new Error("no audio encoder");
      if (!audioStream) throw new Error("no audio stream");
      const encoder = audioEncoder;
      await audioStream.pipeTo(
        new WritableStream<AudioData>({
          write(data) {
            try {
              if (encoder.state === "configured") encoder.encode(data);
            } catch (err) {
              log.error("[webcodecs] encode audio:", err);
            } finally {
              data.close();
            }
          },
        }),
      );
    },
    startRecording() {
      if (recordingActive) {
        log.warn("already recording");
        return;
      }
      requireEncoder();
      log.info("[record] starting");
      recordingActive = true;
    },
    async stopRecording() {
      if (!recordingActive) {
        log.warn("not recording");
        return;
      }
      log.info("stop signal received");
      // What the encoders hold still belongs to the recording.
      await Promise.all(
        [videoEncoder, audioEncoder].map((e) => (e?.state === "configured" ? e.flush().catch((err: unknown) => log.error("[webcodecs] flush:", err)) : undefined)),
      );
      recordingActive = false;
      if (fileDone && !muxer) return;
      await finalizeFile();
    },
    startReplayBuffer(durationSeconds: number) {
      if (replayActive) {
        log.warn("already started replay buffer");
        return;
      }
      requireEncoder();
      log.info("[replay-buffer] starting");
      replay = createReplayBuffer<EncodedChunk>(durationSeconds);
      replayActive = true;
    },
    stopReplayBuffer() {
      if (!replayActive) {
        log.warn("no replay buffer");
        return;
      }
      replayActive = false;
    },
    setReplayBufferDurationInWorker(seconds: number) {
      log.info(`set replay buffer duration to ${seconds}s`);
      if (replay) replay.durationSeconds = seconds;
    },
    async clip(options: WebmMuxerOptions): Promise<string> {
      if (!replayActive) throw new Error("not recording replay buffer");
      if (!replay) throw new Error("no replay buffer");
      log.info("[replay-buffer] clipping");
      const duration = bufferDuration(replay);
      const data = replayWebm(replay, options, configs, (message) => log.error(message));
      log.info("[replay-buffer] webm size:", data.byteLength);
      const id = deps.newId();
      await deps.storeClip({ id, type: "replay-buffer", timeAdded: Date.now(), data, duration });
      log.info(`[replay-buffer] clip saved to indexeddb with id: ${id}`);
      return id;
    },
  };
}

export type EncoderFunctions = ReturnType<typeof createEncoderFunctions>;
export type { ChunkMetadata };
