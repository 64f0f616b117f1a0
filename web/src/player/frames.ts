// Frames of the selection for the parts that look at what the player shows (the in-page
// trigger worker, the encoders). They come from the selection's media stream where the
// platform gives one (a screen capture's stream, or the element's captured stream where
// `captureStream()` exists); where it does not (WebKitGTK), they are drawn from the video
// element itself. Consumers see one interface either way.
import { createEffect, createMemo, onCleanup, type Accessor } from "solid-js";

export type FrameOrigin = "stream" | "element";

// One frame. The receiver owns `bitmap` (it may transfer it to a worker) and closes it.
export interface FrameSample {
  bitmap: ImageBitmap;
  // Seconds into the media (the element's time) or since the stream started.
  time: number;
  width: number;
  height: number;
}

export interface FrameSource {
  // Where frames come from now; undefined while none can be read (nothing selected, or
  // the selected media has not buffered enough yet).
  readonly origin: Accessor<FrameOrigin | undefined>;
  // The selection's live media stream and its first video track, where one exists.
  readonly stream: Accessor<MediaStream | undefined>;
  readonly videoTrack: Accessor<MediaStreamTrack | undefined>;
  // The frame shown now. Rejects with "no frames" while `origin()` is undefined.
  read(): Promise<FrameSample>;
  // Calls `handler` with new frames as they are shown, at most `perSecond` a second when
  // given, until the returned function is called. Nothing is delivered while `origin()` is
  // undefined, nor while the handler is still busy with the previous frame.
  subscribe(handler: (frame: FrameSample) => void | Promise<void>, options?: { perSecond?: number }): () => void;
}

type Processor = new (init: { track: MediaStreamTrack }) => { readable: ReadableStream<VideoFrame> };

function trackProcessor(): Processor | undefined {
  return (globalThis as { MediaStreamTrackProcessor?: Processor }).MediaStreamTrackProcessor;
}

export interface FrameSourceDeps {
  video: Accessor<HTMLVideoElement | undefined>;
  stream: Accessor<MediaStream | undefined>;
  // True while the element shows media whose frames may be drawn (a source with enough
  // data, or a live stream).
  drawable: Accessor<boolean>;
}

export function createFrameSource(deps: FrameSourceDeps): FrameSource {
  const videoTrack = createMemo(() => deps.stream()?.getVideoTracks()[0]);
  // A stream is read only where the platform can read its frames; otherwise the element
  // that plays the stream is drawn like any other.
  const origin = createMemo<FrameOrigin | undefined>(() => {
    if (videoTrack() && trackProcessor()) return "stream";
    return deps.drawable() && deps.video() ? "element" : undefined;
  });

  async function fromElement(): Promise<FrameSample> {
    const video = deps.video();
    if (!video || video.readyState < 2 /* HAVE_CURRENT_DATA */) throw new Error("no frames");
    const bitmap = await createImageBitmap(video);
    return { bitmap, time: video.currentTime, width: bitmap.width, height: bitmap.height };
  }

  // One reader per track, kept while that track is the selection's: a track's frames come
  // as a stream that must be read continuously, not reopened per frame.
  let tracked: { track: MediaStreamTrack; copy: MediaStreamTrack; reader: ReadableStreamDefaultReader<VideoFrame> } | undefined;
  const dropReader = () => {
    if (!tracked) return;
    void tracked.reader.cancel().catch(() => undefined);
    tracked.copy.stop();
    tracked = undefined;
  };
  onCleanup(dropReader);
  // A track that is no longer the selection's is let go at once.
  createEffect(() => {
    const track = videoTrack();
    if (tracked && tracked.track !== track) dropReader();
  });

  async function fromTrack(track: MediaStreamTrack): Promise<FrameSample> {
    if (tracked?.track !== track) {
      dropReader();
      const copy = track.clone();
      tracked = { track, copy, reader: new (trackProcessor()!)({ track: copy }).readable.getReader() };
    }
    const { value: frame } = await tracked.reader.read();
    if (!frame) throw new Error("no frames");
    try {
      const bitmap = await createImageBitmap(frame);
      return { bitmap, time: frame.timestamp / 1e6, width: bitmap.width, height: bitmap.height };
    } finally {
      frame.close();
    }
  }

  function read(): Promise<FrameSample> {
    const o = origin();
    if (o === "stream") return fromTrack(videoTrack()!);
    if (o === "element") return fromElement();
    return Promise.reject(new Error("no frames"));
  }

  function subscribe(handler: (frame: FrameSample) => void | Promise<void>, options: { perSecond?: number } = {}): () => void {
    const minGap = options.perSecond ? 1000 / options.perSecond : 0;
    let stopped = false;
    let busy = false;
    let last = -Infinity;
    let lastTime: number | undefined;
    let raf: number | undefined;

    const deliver = async () => {
      const now = performance.now();
      const o = origin();
      if (busy || now - last < minGap || !o) return;
      // An element that shows the same picture as last time has no new frame. One that is
      // seeking already answers the new time but still shows the picture before the seek:
      // taken now, that picture would pass for the new time's, and a paused element would
      // never be read again once the seek is done (its time no longer changes).
      const video = o === "element" ? deps.video() : undefined;
      if (video?.seeking) return;
      const shown = video?.currentTime;
      if (shown !== undefined && shown === lastTime) return;
      busy = true;
      last = now;
      try {
        const frame = await read();
        lastTime = shown;
        if (stopped) frame.bitmap.close();
        else await handler(frame);
      } catch {
        // No frame this time (the media moved on or went away).
      } finally {
        busy = false;
      }
    };

    // Paced by the display; a frame is read only when the picture has changed.
    const tick = () => {
      if (stopped) return;
      void deliver();
      raf = requestAnimationFrame(tick);
    };
    tick();
    return () => {
      stopped = true;
      if (raf !== undefined) cancelAnimationFrame(raf);
    };
  }

  return { origin, stream: deps.stream, videoTrack, read, subscribe };
}
