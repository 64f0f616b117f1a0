import { describe, expect, it } from "vitest";
import { readWebm } from "../../tests/support/webm-reader";
import { createReplayBuffer, trimTrack } from "./replay-buffer";
import { replayWebm, type EncodedChunk, type WebmMuxerOptions } from "./webm";

// A stand-in for an encoded chunk: a few bytes naming its time.
function chunk(timestamp: number, type: "key" | "delta"): EncodedChunk {
  const data = new TextEncoder().encode(`${type}@${timestamp}`);
  return { timestamp, type, byteLength: data.byteLength, duration: null, copyTo: (d: Uint8Array) => d.set(data) };
}

const OPUS_HEAD = new Uint8Array([79, 112, 117, 115, 72, 101, 97, 100, 1, 2, 0x38, 1, 0x44, 0xac, 0, 0, 0, 0, 0]);
const OPTIONS: WebmMuxerOptions = {
  target: "buffer",
  video: { codec: "V_VP8", width: 320, height: 240 },
  audio: { codec: "A_OPUS", sampleRate: 48000, numberOfChannels: 2 },
  firstTimestampBehavior: "offset",
};

// `seconds` of capture whose clock starts at `origin` µs: video at 30 fps with a key
// chunk each second, Opus packets every 20 ms; only the very first chunks carry the
// decoder configuration. Trimmed after every chunk, as the worker does.
function captured(seconds: number, window: number, origin: number) {
  const b = createReplayBuffer<EncodedChunk>(window);
  const events: { t: number; video: boolean; i: number }[] = [];
  for (let i = 0; i < seconds * 30; i++) events.push({ t: origin + Math.round((i * 1e6) / 30), video: true, i });
  for (let i = 0; i < seconds * 50; i++) events.push({ t: origin + 5_000 + i * 20_000, video: false, i });
  events.sort((a, b) => a.t - b.t);
  for (const e of events) {
    if (e.video) {
      const metadata = e.i === 0 ? { decoderConfig: { codec: "vp8" } } : undefined;
      b.videoChunks.push({ chunk: chunk(e.t, e.i % 30 === 0 ? "key" : "delta"), metadata });
      trimTrack(b.videoChunks, b.durationSeconds);
    } else {
      const metadata = e.i === 0 ? { decoderConfig: { codec: "opus", sampleRate: 48000, numberOfChannels: 2, description: OPUS_HEAD } } : undefined;
      b.audioChunks.push({ chunk: chunk(e.t, "key"), metadata });
      trimTrack(b.audioChunks, b.durationSeconds);
    }
  }
  return b;
}

describe("replay window as WebM", () => {
  it("starts each track at 0 with a key chunk, spans the window and keeps the codec data of trimmed chunks", () => {
    const buffer = captured(12, 5, 24_454_177_500);
    const configs = {
      video: { decoderConfig: { codec: "vp8" } },
      audio: { decoderConfig: { codec: "opus", sampleRate: 48000, numberOfChannels: 2, description: OPUS_HEAD } },
    };
    const problems: string[] = [];
    const file = readWebm(replayWebm(buffer, OPTIONS, configs, (m) => problems.push(m)));
    expect(problems).toEqual([]);
    expect(file.docType).toBe("webm");
    expect(file.tracks.map((t) => [t.codecId, t.width ?? t.channels])).toEqual([["V_VP8", 320], ["A_OPUS", 2]]);
    expect(Array.from(file.tracks[1]!.codecPrivate ?? [])).toEqual(Array.from(OPUS_HEAD));
    const video = file.blocks.filter((b) => b.track === file.tracks[0]!.number);
    const audio = file.blocks.filter((b) => b.track === file.tracks[1]!.number);
    expect(video).toHaveLength(buffer.videoChunks.length);
    expect(audio).toHaveLength(buffer.audioChunks.length);
    expect(video[0]).toMatchObject({ timeMs: 0, key: true });
    expect(new TextDecoder().decode(video[0]!.data)).toBe(`key@${buffer.videoChunks[0]!.chunk.timestamp}`);
    expect(audio[0]!.timeMs).toBe(0);
    // Key chunks exactly where the capture had them (each second after the first).
    expect(video.filter((b) => b.key).map((b) => b.timeMs)).toEqual([0, 1000, 2000, 3000, 4000]);
    // A 5 s window with a key chunk each second holds 4 to 5 s.
    const span = video.at(-1)!.timeMs;
    expect(span).toBeGreaterThanOrEqual(4000);
    expect(span).toBeLessThanOrEqual(5000);
    // Blocks in time order, as a player reads them.
    const times = file.blocks.map((b) => b.timeMs);
    expect(times).toEqual([...times].sort((a, b) => a - b));
  });

  it("reports a window whose video does not begin with a key chunk", () => {
    const buffer = createReplayBuffer<EncodedChunk>(5);
    buffer.videoChunks.push({ chunk: chunk(40_000, "delta") }, { chunk: chunk(73_000, "delta") });
    const problems: string[] = [];
    const file = readWebm(replayWebm(buffer, { ...OPTIONS, audio: undefined }, {}, (m) => problems.push(m)));
    expect(problems).toEqual(["[replay-buffer] corrupted data -- first chunk is not a keyframe"]);
    expect(file.blocks.map((b) => b.timeMs)).toEqual([0, 33]);
  });
});
