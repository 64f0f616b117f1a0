// WebM writing of the in-page encoder path, over the bundled webm-muxer library: the
// codec choices, the muxer options the page builds for a stream, and the replay window's
// WebM bytes. Runs in the encoder worker (and in unit tests, on stand-in chunks).
import { ArrayBufferTarget, Muxer } from "webm-muxer";
import type { BufferedChunk, ReplayBuffer } from "./replay-buffer";

export const VIDEO_CODEC = "vp8";
export const AUDIO_CODEC = "opus";
export const VIDEO_MUXER_CODEC = "V_VP8";
export const AUDIO_MUXER_CODEC = "A_OPUS";
export const VIDEO_MIME = 'video/webm; codecs="vp8"';
export const AUDIO_MIME = 'audio/webm; codecs="opus"';

// What the page sends for one stream; the worker puts its own target in place of "buffer"
// when it writes a file.
export interface WebmMuxerOptions {
  target: "buffer";
  video?: { codec: string; width: number; height: number };
  audio?: { codec: string; sampleRate: number; numberOfChannels: number };
  firstTimestampBehavior: "offset";
}

// An encoded chunk as the encoders hand it out (EncodedVideoChunk / EncodedAudioChunk).
export interface EncodedChunk extends BufferedChunk {
  byteLength: number;
  duration?: number | null;
  copyTo(destination: Uint8Array): void;
}

export type ChunkMetadata = EncodedVideoChunkMetadata | EncodedAudioChunkMetadata;

export type EncodedReplayBuffer = ReplayBuffer<EncodedChunk>;

function bytesOf(chunk: EncodedChunk): Uint8Array {
  const data = new Uint8Array(chunk.byteLength);
  chunk.copyTo(data);
  return data;
}

// The decoder configuration of each track (its codec private data) arrives with the first
// chunk only; a window that has dropped that chunk takes the latest one seen.
export interface TrackConfigs {
  video?: ChunkMetadata;
  audio?: ChunkMetadata;
}

// The window as a WebM file in memory: every chunk of a track at its time stamp minus the
// track's first. A window whose video does not begin with a key chunk is reported.
export function replayWebm(
  buffer: EncodedReplayBuffer,
  options: WebmMuxerOptions,
  configs: TrackConfigs = {},
  onCorrupt: (message: string) => void = () => undefined,
): Uint8Array {
  const muxer = new Muxer({ ...options, target: new ArrayBufferTarget() });
  const tracks = [
    { on: !!options.video, chunks: buffer.videoChunks, config: configs.video, add: muxer.addVideoChunkRaw.bind(muxer) },
    { on: !!options.audio, chunks: buffer.audioChunks, config: configs.audio, add: muxer.addAudioChunkRaw.bind(muxer) },
  ];
  if (options.video && buffer.videoChunks.length > 0 && buffer.videoChunks[0]!.chunk.type !== "key")
    onCorrupt("[replay-buffer] corrupted data -- first chunk is not a keyframe");
  // Interleaved by time so the muxer writes its clusters in order.
  const order: { track: number; index: number; time: number }[] = [];
  tracks.forEach((t, track) => {
    if (!t.on || t.chunks.length === 0) return;
    const first = t.chunks[0]!.chunk.timestamp;
    t.chunks.forEach((c, index) => order.push({ track, index, time: c.chunk.timestamp - first }));
  });
  order.sort((a, b) => a.time - b.time || a.track - b.track);
  for (const { track, index, time } of order) {
    const t = tracks[track]!;
    const { chunk, metadata } = t.chunks[index]!;
    const meta = (metadata as ChunkMetadata | undefined) ?? (index === 0 ? t.config : undefined);
    t.add(bytesOf(chunk), chunk.type, time, meta as never);
  }
  muxer.finalize();
  return new Uint8Array(muxer.target.buffer);
}
