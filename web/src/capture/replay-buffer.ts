// The replay window of the in-page encoder path (WebCodecs, where a browser offers it):
// encoded chunks per track in arrival order, trimmed after every chunk so the window
// always begins with a key chunk and covers at most `durationSeconds`.

export interface BufferedChunk {
  // Microseconds.
  timestamp: number;
  type: "key" | "delta";
}

export interface ReplayBuffer<C extends BufferedChunk = BufferedChunk> {
  durationSeconds: number;
  videoChunks: { chunk: C; metadata?: unknown }[];
  audioChunks: { chunk: C; metadata?: unknown }[];
}

export function createReplayBuffer<C extends BufferedChunk>(durationSeconds: number): ReplayBuffer<C> {
  return { durationSeconds, videoChunks: [], audioChunks: [] };
}

// Drops chunks from the front while the first is not a key chunk or is older than the
// last chunk's time minus the window. No trimming when the last time stamp is 0 or there
// is no chunk. The window is thus at most one key-frame interval shorter than asked. The
// newest key chunk always stays, even when it is older than a window shorter than the
// key-frame interval: dropping it would empty the window.
export function trimTrack<C extends BufferedChunk>(chunks: { chunk: C }[], durationSeconds: number): void {
  const last = chunks.at(-1)?.chunk.timestamp ?? 0;
  if (last === 0) return;
  const oldest = last - durationSeconds * 1_000_000;
  while (chunks.length > 0) {
    const first = chunks[0]!.chunk;
    if (first.type === "key") {
      if (first.timestamp >= oldest) break;
      if (!chunks.some((c, i) => i > 0 && c.chunk.type === "key")) break;
    }
    chunks.shift();
  }
}

// Per track the last time stamp minus the first (not below 0); the larger of the two, in
// whole seconds.
export function bufferDuration(buffer: ReplayBuffer): number {
  const span = (chunks: { chunk: BufferedChunk }[]) =>
    chunks.length === 0 ? 0 : Math.max(0, chunks.at(-1)!.chunk.timestamp - chunks[0]!.chunk.timestamp);
  return Math.round(Math.max(span(buffer.videoChunks), span(buffer.audioChunks)) / 1_000_000);
}
