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
