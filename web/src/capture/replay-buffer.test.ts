import { describe, expect, it } from "vitest";
import { bufferDuration, createReplayBuffer, trimTrack, type BufferedChunk } from "./replay-buffer";

// Video at 30 fps for `seconds`, a key chunk each second, trimmed after every chunk.
function capture(seconds: number, window: number, fps = 30) {
  const b = createReplayBuffer<BufferedChunk>(window);
  for (let i = 0; i < seconds * fps; i++) {
    const timestamp = Math.round((i * 1_000_000) / fps);
    b.videoChunks.push({ chunk: { timestamp, type: i % fps === 0 ? "key" : "delta" } });
    trimTrack(b.videoChunks, b.durationSeconds);
  }
  return b;
}

describe("replay buffer trim and duration", () => {
  const cases = [
    { name: "60 s of capture in a 15 s window", seconds: 60, window: 15, duration: [14, 15] },
    { name: "right after the start: the time elapsed", seconds: 3, window: 15, duration: [3, 3] },
    { name: "a window shorter than the key interval keeps one key chunk's run", seconds: 10, window: 0.5, duration: [0, 1] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const b = capture(c.seconds, c.window);
      expect(b.videoChunks[0]!.chunk.type).toBe("key");
      const d = bufferDuration(b);
      expect(d).toBeGreaterThanOrEqual(c.duration[0]!);
      expect(d).toBeLessThanOrEqual(c.duration[1]!);
    });
  }

  it("one trim of a given track keeps the key chunk exactly one window before the newest and drops what is older", () => {
    const s = 1_000_000;
    const key = (seconds: number) => ({ chunk: { timestamp: seconds * s, type: "key" as const } });
    const delta = (seconds: number) => ({ chunk: { timestamp: seconds * s, type: "delta" as const } });
    // A 15-second window; the expected first time stamp after one trim, in seconds.
    const cases: { name: string; chunks: { chunk: BufferedChunk }[]; window?: number; first: number }[] = [
      { name: "key on the edge stays", chunks: [key(0), delta(2), key(5), delta(7), key(10), delta(20)], first: 5 },
      { name: "key on the edge is the newest chunk but one", chunks: [key(0), key(5), delta(20)], first: 5 },
      { name: "key a microsecond past the edge goes", chunks: [key(0), key(5 - 1 / s), delta(7), key(10), delta(20)], first: 10 },
      { name: "leading delta chunks go up to the first key in the window", chunks: [delta(1), delta(3), key(8), delta(20)], first: 8 },
      { name: "the only key stays however old", chunks: [key(0), delta(1), delta(20)], first: 0 },
      { name: "window shorter than the key interval keeps the newest key", chunks: [key(0), delta(5), key(10), delta(10.9)], window: 0.5, first: 10 },
    ];
    for (const c of cases) {
      trimTrack(c.chunks, c.window ?? 15);
      expect([c.name, c.chunks[0]!.chunk.timestamp]).toEqual([c.name, c.first * s]);
    }
  });

  it("does not trim while the last time stamp is 0, and drops leading delta chunks", () => {
    const chunks: { chunk: BufferedChunk }[] = [{ chunk: { timestamp: 0, type: "delta" } }];
    trimTrack(chunks, 15);
    expect(chunks).toHaveLength(1);
    chunks.push({ chunk: { timestamp: 10, type: "key" } });
    trimTrack(chunks, 15);
    expect(chunks.map((c) => c.chunk.timestamp)).toEqual([10]);
  });

  it("takes the longer track, rounded", () => {
    const b = createReplayBuffer<BufferedChunk>(15);
    b.videoChunks.push({ chunk: { timestamp: 1_000_000, type: "key" } }, { chunk: { timestamp: 5_400_000, type: "delta" } });
    b.audioChunks.push({ chunk: { timestamp: 0, type: "key" } }, { chunk: { timestamp: 6_600_000, type: "key" } });
    expect(bufferDuration(b)).toBe(7);
    expect(bufferDuration(createReplayBuffer(15))).toBe(0);
  });
});
