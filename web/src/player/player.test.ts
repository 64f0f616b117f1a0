import { createRoot, createSignal } from "solid-js";
import { createStore } from "solid-js/store";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { FileSource, Source, SourceState } from "../storage/types";
import { onFile, type PlayerEffectsDeps } from "./effects";
import { createFrameSource } from "./frames";
import { relayLoader, relayedRequest } from "./hls";
import { aspectRatioOf, createPlayer, elementHidden, hasFrames, overlayFor, readyStateName, type Player } from "./player";
import { createTranscoding } from "./transcoding";
import { createServerAccess, encodeServerPath, fileUrl, proxyUrl, TOKEN_HEADER, transcodeUrl } from "./urls";

const access = { port: 41234, token: "0123456789abcdefABCDEF0123456789" };

// The local server's reading of a request target (see app/server/localhost.cpp): the
// path is percent-decoded into bytes, its first character dropped, and decoded once more;
// the first segment names the route and the rest after one "/" is the route's path, as
// bytes (a file name need not be UTF-8).
function percentDecode(raw: Buffer): Buffer {
  const bytes: number[] = [];
  const hex = (c: number) => (c >= 48 && c <= 57 ? c - 48 : c >= 65 && c <= 70 ? c - 55 : c >= 97 && c <= 102 ? c - 87 : -1);
  for (let i = 0; i < raw.length; i++) {
    if (raw[i] === 37 && i + 2 < raw.length && hex(raw[i + 1]!) >= 0 && hex(raw[i + 2]!) >= 0) {
      bytes.push(hex(raw[i + 1]!) * 16 + hex(raw[i + 2]!));
      i += 2;
    } else bytes.push(raw[i]!);
  }
  return Buffer.from(bytes);
}

function serverReads(url: string): { route: string; path: string; bytes: Buffer; decoded: string } {
  // What the browser sends: the URL as its parser leaves it.
  const parsed = new URL(url);
  const once = percentDecode(Buffer.from(parsed.pathname, "utf8"));
  const r = percentDecode(once.subarray(1));
  const slash = r.indexOf(0x2f);
  const bytes = r.subarray(slash + 1);
  return { route: r.subarray(0, slash).toString("utf8"), path: bytes.toString("utf8"), bytes, decoded: once.toString("utf8") };
}

describe("local server URLs", () => {
  const names = [
    "/home/u/clip.mp4",
    "/home/u/my clip.mp4",
    "/home/u/a#1.mp4",
    "/home/u/what?.mkv",
    "/home/u/100%25.mp4",
    "/home/u/%41%2541.mp4",
    "/home/u/a+b&c=d;e,f@g$h.mp4",
    "/home/u/it's (1) [x] {y} ~z! *.webm",
    "/home/u/ünï cødé 日本 🎮.mp4",
    "/home/u/back\\slash|pipe\"quote<>.mov",
    "/home/u/../u/./dots..mp4",
    "/home//u/double.mp4",
    "/tmp/%",
    "/tmp/trailing%2",
  ];

  test.each(names)("the server reads %s back exactly from the file and playlist routes", (path) => {
    expect(serverReads(fileUrl(access, path))).toMatchObject({ route: "file", path });
    expect(serverReads(transcodeUrl(access, path))).toMatchObject({ route: "m3u8", path });
  });

  // Names that are no UTF-8 come from the shell with each such byte as U+DC00+byte; the
  // server must get the byte itself, never the UTF-8 of its stand-in.
  test.each([
    ["/home/u/caf\udce9.mp4", [...Buffer.concat([Buffer.from("/home/u/caf"), Buffer.from([0xe9]), Buffer.from(".mp4")])]],
    ["/v/\udcff\udcfe#", [0x2f, 0x76, 0x2f, 0xff, 0xfe, 0x23]],
    ["/v/\udcc3\udca9", [0x2f, 0x76, 0x2f, 0xc3, 0xa9]],
    ["/v/\ud83c\udfae\udc80", [0x2f, 0x76, 0x2f, 0xf0, 0x9f, 0x8e, 0xae, 0x80]],
    ["/v/\udce9/é", [0x2f, 0x76, 0x2f, 0xe9, 0x2f, 0xc3, 0xa9]],
  ])("the server reads the bytes of %j from both routes", (path, bytes) => {
    for (const url of [fileUrl(access, path), transcodeUrl(access, path)]) expect([...serverReads(url).bytes]).toEqual(bytes);
  });

  test("a lone surrogate that stands for no byte makes no URL", () => {
    for (const path of ["/v/\ud800.mp4", "/v/\udc41.mp4", "/v/\udfff"])
      expect(() => fileUrl(access, path)).toThrow(/lone UTF-16 surrogate/);
  });

  test("the token is the access_token parameter; the path keeps its separators", () => {
    const url = new URL(fileUrl(access, "/home/u/a b.mp4"));
    expect(url.host).toBe("127.0.0.1:41234");
    expect(url.searchParams.get("access_token")).toBe(access.token);
    expect(url.pathname).toBe("/file//home/u/a%2520b.mp4");
    expect(encodeServerPath("/a/b")).toBe("/a/b");
  });

  test.each([
    "https://video.example.net/v1/playlist/abc.m3u8",
    "https://cdn.example.net/a b/seg%20ment.ts?token=1&sig=x#frag",
    "http://host:8080/path/with%2Fslash/index.m3u8",
  ])("the relay gets %s back whole, and the token travels only in a header", (remote) => {
    const request = relayedRequest(access, remote);
    expect(request.url).toBe(proxyUrl(access, remote));
    expect(new URL(request.url).search).toBe("");
    expect(serverReads(request.url).decoded).toBe(`/proxy/${remote}`);
    expect(request.headers).toEqual({ [TOKEN_HEADER]: access.token });
  });

  test("port and token are asked once and shared; a failure is asked again", async () => {
    let fail = true;
    const invoke = vi.fn(async (name: string) => {
      if (fail) throw new Error("bridge down");
      return name === "get_port" ? 4000 : "tok";
    });
    const get = createServerAccess(invoke as never);
    await expect(get()).rejects.toThrow("bridge down");
    fail = false;
    const [a, b] = await Promise.all([get(), get()]);
    expect(a).toEqual({ port: 4000, token: "tok" });
    expect(b).toBe(a);
    await get();
    expect(invoke).toHaveBeenCalledTimes(4); // two failed asks, then one pair
  });
});

describe("relay loader", () => {
  test("opens every engine request on the relay with the token header and answers with the remote address", () => {
    const opened: unknown[][] = [];
    const headers: Record<string, string> = {};
    const xhr = {
      open: (...a: unknown[]) => opened.push(a),
      setRequestHeader: (k: string, v: string) => (headers[k] = v),
    } as unknown as XMLHttpRequest;
    let answered: { url: string } | undefined;
    class Base {
      config: { xhrSetup: (x: XMLHttpRequest, url: string) => void };
      constructor(config: never) {
        this.config = config;
      }
      load(context: { url: string }, _c: unknown, callbacks: { onSuccess: (r: { url: string }) => void }) {
        this.config.xhrSetup(xhr, context.url);
        callbacks.onSuccess({ url: "http://127.0.0.1:41234/proxy/whatever" });
      }
    }
    const Loader = relayLoader(access, Base as never);
    const remote = "https://cdn.example.net/vod/index-dvr.m3u8";
    new Loader({} as never).load({ url: remote } as never, {} as never, {
      onSuccess: (r: { url: string }) => (answered = r),
    } as never);
    expect(opened).toEqual([["GET", proxyUrl(access, remote), true]]);
    expect(headers).toEqual({ [TOKEN_HEADER]: access.token });
    expect(answered?.url).toBe(remote);
  });
});

describe("published values and overlays", () => {
  const file = (error?: SourceState["error"]): [Source, SourceState] => [{ id: "f", type: "file", path: "/a.mp4", transcode: false }, { error }];
  test.each([
    ["nothing selected", undefined, undefined, "welcome", true],
    ["a playable file", ...file(), "crops", false],
    ["a missing file", ...file("missing"), "missing", true],
    ["a file that needs transcoding", ...file("incompatible"), "incompatible", true],
    ["an hls source with a stale error", { id: "h", type: "hls", origin: "internet", sourceUrl: "x", vod: true }, { error: "missing" }, "crops", false],
    ["a screen capture", { id: "c", type: "screen-capture", videoSettings: {} }, {}, "crops", false],
  ] as const)("%s", (_name, selected, state, overlay, hidden) => {
    expect(overlayFor(selected as Source | undefined, state as SourceState | undefined)).toBe(overlay);
    expect(elementHidden(selected as Source | undefined, state as SourceState | undefined)).toBe(hidden);
  });

  test("ready states, aspect ratios and when the selection has frames", () => {
    expect([0, 1, 2, 3, 4, 7, -1, NaN].map(readyStateName)).toEqual([
      "nothing", "metadata", "current data", "future data", "enough data", "enough data", "nothing", "nothing",
    ]);
    expect(aspectRatioOf(1920, 1080, 1)).toBeCloseTo(16 / 9);
    expect(aspectRatioOf(0, 0, 4 / 3)).toBe(4 / 3);
    const f: Source = { id: "f", type: "file", path: "/a", transcode: false };
    const stream = {} as MediaStream;
    expect([hasFrames(f, false, undefined), hasFrames(f, true, undefined)]).toEqual([false, true]);
    expect(hasFrames({ id: "c", type: "screen-capture", videoSettings: {} }, false, stream)).toBe(true);
    expect(hasFrames({ id: "k", type: "clip", clipId: "x" }, true, stream)).toBe(false);
    expect(hasFrames(undefined, true, stream)).toBe(false);
  });
});

// A video element as far as the player uses one.
class FakeVideo extends EventTarget {
  readyState = 0;
  paused = true;
  videoWidth = 0;
  videoHeight = 0;
  duration = NaN;
  currentTime = 0;
  seeking = false;
  controls = false;
  autoplay = true;
  muted = true;
  src = "";
  loads = 0;
  nativeHls = "";
  captureStream?: () => MediaStream;
  requestVideoFrameCallback() {
    return 1;
  }
  cancelVideoFrameCallback() {}
  canPlayType(type: string) {
    return type === "application/vnd.apple.mpegurl" ? this.nativeHls : "";
  }
  removeAttribute(name: string) {
    if (name === "src") this.src = "";
  }
  load() {
    this.loads++;
  }
  pause() {
    this.paused = true;
  }
  fire(name: string, fields: Partial<FakeVideo> = {}) {
    Object.assign(this, fields);
    this.dispatchEvent(new Event(name));
  }
}

function setup(selected: Source | undefined, exists = true) {
  const [states, setStates] = createStore<Record<string, SourceState>>({});
  const [sel, setSel] = createSignal<Source | undefined>(selected);
  const invoke = vi.fn(async () => exists);
  const video = new FakeVideo();
  let player!: Player;
  const dispose = createRoot((d) => {
    player = createPlayer({
      selected: sel,
      sourceStates: states,
      mergeSourceState: (id, fields) => setStates(id, (old) => ({ ...old, ...fields })),
      invoke: invoke as never,
    });
    player.mount(video as unknown as HTMLVideoElement);
    return d;
  });
  disposers.push(dispose);
  return { player, video, states, setStates, setSel, invoke };
}

const disposers: (() => void)[] = [];
afterEach(() => disposers.splice(0).forEach((d) => d()));

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the element's events", () => {
  const fileSource: FileSource = { id: "f1", type: "file", path: "/v/a.mp4", transcode: false };

  test("metadata gives the aspect ratio and the file's duration; loaded data clears the error", () => {
    const { player, video, states, setStates } = setup(fileSource);
    setStates("f1", { error: "incompatible" });
    video.fire("loadedmetadata", { readyState: 1, videoWidth: 640, videoHeight: 480, duration: 12.5 });
    expect(player.aspectRatio()).toBeCloseTo(4 / 3);
    expect(player.readyState()).toBe("metadata");
    expect(states.f1).toMatchObject({ duration: 12.5, error: "incompatible" });
    video.fire("loadeddata", { readyState: 2 });
    expect(states.f1!.error).toBeUndefined();
    video.fire("play", { paused: false });
    expect(player.paused()).toBe(false);
  });

  test.each([
    [true, "incompatible"],
    [false, "missing"],
  ] as const)("an error of a file that exists=%s marks it %s", async (exists, error) => {
    const { video, states, invoke } = setup(fileSource, exists);
    video.fire("error");
    await flush();
    expect(invoke).toHaveBeenCalledWith("shell.fs.exists", { path: "/v/a.mp4" });
    expect(states.f1?.error).toBe(error);
  });

  test("an error after the selection moved on, or of a non-file, marks nothing", async () => {
    const { video, states, setSel, invoke } = setup(fileSource, false);
    video.fire("error");
    setSel({ id: "f2", type: "file", path: "/v/b.mp4", transcode: false });
    await flush();
    expect(states.f1?.error).toBeUndefined();
    setSel({ id: "h", type: "hls", origin: "internet", sourceUrl: "u", vod: true });
    video.fire("error");
    await flush();
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  test("no stream and no frames before enough data; then the captured stream, or frames from the element", () => {
    const captured = { getVideoTracks: () => [{ kind: "video" }] } as unknown as MediaStream;
    for (const canCapture of [true, false]) {
      const { player, video } = setup(fileSource);
      if (canCapture) video.captureStream = () => captured;
      video.fire("loadeddata", { readyState: 2 });
      expect(player.stream()).toBeUndefined();
      expect(player.frames.origin()).toBeUndefined();
      video.fire("canplaythrough", { readyState: 4 });
      // Buffering again later does not take the stream away.
      video.fire("waiting", { readyState: 2 });
      expect(player.stream()).toBe(canCapture ? captured : undefined);
      expect(player.frames.videoTrack()).toEqual(canCapture ? { kind: "video" } : undefined);
      // Without a track reader (as in WebKitGTK) frames are drawn from the element.
      expect(player.frames.origin()).toBe("element");
      // A new load starts over.
      video.fire("loadstart", { readyState: 0 });
      expect(player.frames.origin()).toBeUndefined();
    }
  });
});

describe("onFile", () => {
  test("switching transcoding on replaces the file route by the transcoder playlist without reselecting", async () => {
    const [source, setSource] = createStore<FileSource>({ id: "f1", type: "file", path: "/v/a#1.mkv", transcode: false });
    const video = new FakeVideo();
    video.nativeHls = "maybe"; // the playlist goes to the element itself, no engine needed here
    const deps = {
      player: { video: () => video as unknown as HTMLVideoElement },
      selected: () => source,
      sourceStates: {},
      replaceSourceState: () => {},
      serverAccess: async () => access,
      resolveTwitchLive: async () => [],
      resolveTwitchVod: async () => [],
      getClip: async () => undefined,
    } satisfies PlayerEffectsDeps;
    disposers.push(createRoot((d) => (onFile(deps), d)));
    await flush();
    expect(video.src).toBe(fileUrl(access, "/v/a#1.mkv"));
    expect([video.controls, video.autoplay, video.muted]).toEqual([true, false, true]);
    setSource("transcode", true);
    await flush();
    expect(video.loads).toBe(1); // the file was let go
    expect(video.src).toBe(transcodeUrl(access, "/v/a#1.mkv"));
    setSource("transcode", false);
    await flush();
    expect(video.src).toBe(fileUrl(access, "/v/a#1.mkv"));
  });

  test("the transcoding flag is written to the selected file only", async () => {
    const update = vi.fn(async () => {});
    const [sel, setSel] = createSignal<Source | undefined>({ id: "f1", type: "file", path: "/a", transcode: false });
    const t = createTranscoding({ selected: sel, updateSource: update });
    await t.set(true);
    expect(update).toHaveBeenCalledWith("f1", { transcode: true });
    setSel({ id: "c", type: "screen-capture", videoSettings: {} });
    expect(t.file()).toBeUndefined();
    await t.set(false);
    expect(update).toHaveBeenCalledTimes(1);
  });
});

describe("frames of the selection", () => {
  afterEach(() => vi.unstubAllGlobals());

  test("frames drawn from the element: only new pictures, at most the asked rate, none while unavailable", async () => {
    let now = 0;
    const ticks: (() => void)[] = [];
    vi.stubGlobal("performance", { now: () => now });
    vi.stubGlobal("requestAnimationFrame", (cb: () => void) => ticks.push(cb));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    vi.stubGlobal("createImageBitmap", async () => ({ width: 320, height: 180, close: vi.fn() }));
    const video = new FakeVideo();
    const [drawable, setDrawable] = createSignal(false);
    const got: number[] = [];
    const dispose = createRoot((d) => {
      const frames = createFrameSource({ video: () => video as unknown as HTMLVideoElement, stream: () => undefined, drawable });
      frames.subscribe((f) => void got.push(f.time), { perSecond: 2 });
      return d;
    });
    disposers.push(dispose);
    // One display frame every 100 ms; the picture changes every 40 ms.
    const step = async (ms: number) => {
      now += ms;
      video.currentTime = now / 1000;
      ticks.shift()?.();
      await flush();
    };
    video.readyState = 4;
    for (let i = 0; i < 5; i++) await step(100);
    expect(got).toEqual([]); // not drawable yet
    setDrawable(true);
    for (let i = 0; i < 12; i++) await step(100);
    // Two a second over 1.2 s.
    expect(got).toEqual([0.6, 1.1, 1.6]);
    // A paused picture is delivered once (the last one shown), not again.
    const before = got.length;
    for (let i = 0; i < 10; i++) {
      now += 100;
      ticks.shift()?.();
      await flush();
    }
    expect(got.slice(before)).toEqual([1.7]);
  });

  test("a seeking element gives no frame until its new picture shows", async () => {
    let now = 0;
    const ticks: (() => void)[] = [];
    vi.stubGlobal("performance", { now: () => now });
    vi.stubGlobal("requestAnimationFrame", (cb: () => void) => ticks.push(cb));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    const video = Object.assign(new FakeVideo(), { readyState: 4, currentTime: 0.5, picture: "start" });
    // What the element shows, whatever its time says.
    vi.stubGlobal("createImageBitmap", async () => ({ width: 320, height: 180, picture: video.picture, close: vi.fn() }));
    const got: [number, string][] = [];
    disposers.push(
      createRoot((d) => {
        const frames = createFrameSource({ video: () => video as unknown as HTMLVideoElement, stream: () => undefined, drawable: () => true });
        frames.subscribe((f) => void got.push([f.time, (f.bitmap as unknown as { picture: string }).picture]), { perSecond: 10 });
        return d;
      }),
    );
    const tick = async () => {
      now += 100;
      ticks.shift()?.();
      await flush();
    };
    await tick();
    // Paused, then sent to the banner: the time answers 8.6 at once, the picture follows
    // when the seek is done.
    video.currentTime = 8.6;
    video.seeking = true;
    for (let i = 0; i < 5; i++) await tick();
    video.seeking = false;
    video.picture = "banner";
    for (let i = 0; i < 5; i++) await tick();
    expect(got).toEqual([[0.5, "start"], [8.6, "banner"]]);
  });
});

describe("frames of a stream", () => {
  afterEach(() => vi.unstubAllGlobals());

  test("where the platform reads tracks, one reader per track serves every read; a new track gets a new one", async () => {
    const opened: string[] = [];
    const stopped: string[] = [];
    class Processor {
      readable: { getReader(): unknown };
      constructor({ track }: { track: { id: string } }) {
        opened.push(track.id);
        let n = 0;
        this.readable = {
          getReader: () => ({
            read: async () => ({ value: { timestamp: ++n * 1e6, close: () => {} }, done: false }),
            cancel: async () => {},
          }),
        };
      }
    }
    vi.stubGlobal("MediaStreamTrackProcessor", Processor);
    vi.stubGlobal("createImageBitmap", async () => ({ width: 8, height: 6, close: () => {} }));
    const track = (id: string) => ({ id, clone: () => ({ id: `${id} copy`, stop: () => stopped.push(`${id} copy`) }) });
    const streamOf = (t: ReturnType<typeof track>) => ({ getVideoTracks: () => [t] }) as unknown as MediaStream;
    const [stream, setStream] = createSignal<MediaStream | undefined>(streamOf(track("a")));
    let frames!: ReturnType<typeof createFrameSource>;
    disposers.push(
      createRoot((d) => {
        frames = createFrameSource({ video: () => undefined, stream, drawable: () => false });
        return d;
      }),
    );
    expect(frames.origin()).toBe("stream");
    expect((await frames.read()).time).toBe(1);
    expect((await frames.read()).time).toBe(2);
    setStream(streamOf(track("b")));
    expect((await frames.read()).time).toBe(1);
    expect(opened).toEqual(["a copy", "b copy"]);
    expect(stopped).toEqual(["a copy"]);
    setStream(undefined);
    expect(stopped).toEqual(["a copy", "b copy"]);
    expect(frames.origin()).toBeUndefined();
    await expect(frames.read()).rejects.toThrow("no frames");
  });
});
