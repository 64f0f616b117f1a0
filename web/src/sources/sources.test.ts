import { createRoot } from "solid-js";
import { createStore } from "solid-js/store";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { captureConsole } from "../../tests/support/console";
import type { HttpResponse } from "../bridge";
import type { Clip, Source, SourceState, StoredSource } from "../storage/types";
import { createSelection, defaultSelection, selectionGone, shouldSelectFirst } from "./selection";
import { createSources, NO_CAPTURE, VIDEO_EXTENSIONS, type SourcesDeps } from "./sources";
import { createTwitch, parsePlaylist, TWITCH_DEFAULTS } from "./twitch";
import { classifyUrl, isValidUrl } from "./urls";

let logs: string[];
beforeEach(() => {
  logs = captureConsole();
});
afterEach(() => vi.restoreAllMocks());

const file = (id: string): StoredSource => ({ id, type: "file", path: `/v/${id}.mp4`, transcode: false });
const capture = (id: string): StoredSource => ({ id, type: "screen-capture", videoSettings: {} });
const live = (id: string): StoredSource => ({ id, type: "hls", origin: "twitch-stream", channelName: id, sourceUrl: id, vod: false });

describe("addresses", () => {
  test.each([
    ["", false],
    ["twitch.tv/somebody", false],
    ["not a url", false],
    ["https://www.twitch.tv/somebody", true],
    ["http://example.com/a/b.m3u8?x=1", true],
  ])("%j is valid: %s", (text, valid) => expect(isValidUrl(text)).toBe(valid));

  test.each([
    ["https://www.twitch.tv/some_body", { kind: "twitch-stream", channelName: "some_body" }],
    ["https://twitch.tv/somebody?referrer=raid", { kind: "twitch-stream", channelName: "somebody" }],
    ["https://www.twitch.tv/videos/1234567", { kind: "twitch-vod", vodId: "1234567" }],
    ["https://www.twitch.tv/somebody/clips", { kind: "internet" }],
    ["https://cdn.example.com/live/stream.m3u8", { kind: "internet" }],
  ])("%s is sorted as %j", (url, kind) => expect(classifyUrl(url, "twitch.tv")).toEqual(kind));
});

const MASTER = [
  "#EXTM3U",
  '#EXT-X-TWITCH-INFO:NODE="video-edge"',
  '#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID="chunked",NAME="1080p60 (source)",AUTOSELECT=YES,DEFAULT=YES',
  '#EXT-X-STREAM-INF:BANDWIDTH=6000000,RESOLUTION=1920x1080,CODECS="avc1.64002A,mp4a.40.2",VIDEO="chunked",FRAME-RATE=60.000',
  "https://video.example/chunked/index.m3u8",
  '#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID="audio_only",NAME="audio_only",AUTOSELECT=NO,DEFAULT=NO',
  '#EXT-X-STREAM-INF:BANDWIDTH=160000,CODECS="mp4a.40.2",VIDEO="audio_only"',
  "https://video.example/audio_only/index.m3u8",
].join("\n");

describe("Twitch playlists", () => {
  test("the master playlist gives one entry per triple, best first", () => {
    expect(parsePlaylist(MASTER)).toEqual([
      { quality: "1080p60 (source)", resolution: "1920x1080", url: "https://video.example/chunked/index.m3u8" },
      { quality: "audio_only", resolution: undefined, url: "https://video.example/audio_only/index.m3u8" },
    ]);
    expect(parsePlaylist(MASTER.split("\n").slice(0, 4).join("\n"))).toEqual([]);
  });

  // A stand-in for the two services, reached through a fake of the shell's HTTP client.
  function service(playlistStatus: number) {
    const requests: { url: string; method?: string; headers?: Record<string, string>; body?: string }[] = [];
    const fetch = async (request: (typeof requests)[number]): Promise<HttpResponse> => {
      requests.push(request);
      if (request.url.endsWith("/gql")) {
        const vars = JSON.parse(request.body!).variables;
        const key = vars.isVod ? "videoPlaybackAccessToken" : "streamPlaybackAccessToken";
        return { status: 200, headers: {}, body: JSON.stringify({ data: { [key]: { value: '{"a":1}', signature: "sig1" } } }) };
      }
      return { status: playlistStatus, headers: {}, body: playlistStatus === 200 ? MASTER : "gone" };
    };
    const twitch = createTwitch({ fetch, config: { gqlBase: "http://127.0.0.1:9/g", playlistBase: "http://127.0.0.1:9/u", clientId: "c".repeat(30) } });
    return { twitch, requests };
  }

  test("a VOD: token request, then the signed playlist", async () => {
    const { twitch, requests } = service(200);
    const entries = await twitch.resolveTwitchVod("42");
    expect(entries).toHaveLength(2);
    expect(requests[0]).toMatchObject({ url: "http://127.0.0.1:9/g/gql", method: "POST", headers: { "Client-id": "c".repeat(30) } });
    expect(JSON.parse(requests[0]!.body!)).toEqual({
      operationName: "PlaybackAccessToken",
      extensions: { persistedQuery: { version: 1, sha256Hash: "0828119ded1c13477966434e15800ff57ddacf13ba1911c129dc2200705b0712" } },
      variables: { isLive: false, login: "", isVod: true, vodID: "42", playerType: "embed" },
    });
    expect(requests[1]!.url).toBe(
      `http://127.0.0.1:9/u/vod/42.m3u8?client_id=${"c".repeat(30)}&token={"a":1}&sig=sig1&allow_source=true&allow_audio_only=true`,
    );
    expect(logs).toContain("got playlist for 42");
  });

  test.each([
    [404, "Transcode does not exist - the stream is probably offline"],
    [500, "Twitch returned status code 500"],
  ])("a channel whose playlist answers %i fails", async (status, message) => {
    const { twitch, requests } = service(status);
    await expect(twitch.resolveTwitchLive("somebody")).rejects.toThrow(message);
    expect(JSON.parse(requests[0]!.body!).variables).toEqual({ isLive: true, login: "somebody", isVod: false, vodID: "", playerType: "embed" });
    expect(requests[1]!.url).toMatch(/^http:\/\/127\.0\.0\.1:9\/u\/api\/channel\/hls\/somebody\.m3u8\?/);
  });

  test("a refused token request fails with the answer's body", async () => {
    const twitch = createTwitch({ fetch: async () => ({ status: 400, headers: {}, body: '{"error":"Bad Request"}' }) });
    await expect(twitch.resolveTwitchLive("x")).rejects.toThrow('{"error":"Bad Request"}');
    expect(TWITCH_DEFAULTS.clientId).toMatch(/^[a-z0-9]{30}$/);
  });
});

describe("selection", () => {
  test.each([
    [[], undefined],
    [[file("a"), file("b")], "a"],
    [[file("a"), live("l"), file("b")], "l"],
    [[file("a"), live("l"), capture("c")], "c"],
    [[file("a"), { ...live("v"), vod: true }], "a"],
  ])("the default of %j is %s", (sources, id) => expect(defaultSelection(sources as StoredSource[])?.id).toBe(id));

  test("the effect rules", () => {
    const clip: Clip = { id: "k", type: "replay-buffer", timeAdded: 1, data: new Uint8Array(), duration: 3 };
    expect(shouldSelectFirst(undefined, [file("a")])).toBe(true);
    expect(shouldSelectFirst(file("a"), [file("a")])).toBe(false);
    expect(shouldSelectFirst(undefined, [])).toBe(false);
    expect(selectionGone(file("a"), [file("a")], [])).toBe(false);
    expect(selectionGone(file("a"), [file("b")], [])).toBe(true);
    expect(selectionGone({ id: "x", type: "clip", clipId: "k" }, [], [clip])).toBe(false);
    expect(selectionGone(undefined, [], [])).toBe(false);
  });

  test("the selection follows the live record and the removal moves it to a capture", () => {
    createRoot((dispose) => {
      const [lists, setLists] = createStore({ sources: { items: [file("a"), capture("c")] }, clips: { items: [] as Clip[] } });
      const selection = createSelection({ lists });
      selection.select(lists.sources.items[0]);
      setLists("sources", "items", 0, { path: "/v/renamed.mp4" } as Partial<StoredSource>);
      expect((selection.selected() as { path: string }).path).toBe("/v/renamed.mp4");
      setLists("sources", "items", (items) => items.filter((s) => s.id !== "a"));
      expect(selectionGone(selection.selected(), lists.sources.items, lists.clips.items)).toBe(true);
      selection.applyDefault();
      expect(selection.selected()?.id).toBe("c");
      dispose();
    });
  });
});

// The input list over a fake store and shell.
function inputs(o: { getDisplayMedia?: SourcesDeps["getDisplayMedia"]; dialogAnswer?: unknown; confirm?: boolean; nativeCapture?: SourcesDeps["nativeCapture"] } = {}) {
  const stored: StoredSource[] = [];
  const states: Record<string, SourceState> = {};
  const calls: [string, unknown][] = [];
  let selected: Source | undefined;
  // A token, then an empty playlist.
  const fetch = vi.fn(async (r: { url: string }): Promise<HttpResponse> => ({
    status: 200,
    headers: {},
    body: r.url.endsWith("/gql") ? JSON.stringify({ data: { videoPlaybackAccessToken: { value: "v", signature: "s" } } }) : "",
  }));
  const deps: SourcesDeps = {
    store: {
      states,
      mergeState: (id, fields) => void (states[id] = { ...states[id], ...fields }),
      add: async (s, stream) => {
        if (stored.some((x) => JSON.stringify({ ...x, id: 0 }) === JSON.stringify({ ...s, id: 0 }))) return false;
        stored.push(s);
        if (stream) states[s.id] = { stream };
        return true;
      },
      remove: async (id) => {
        delete states[id];
        stored.splice(stored.findIndex((s) => s.id === id), 1);
      },
      clear: async () => void stored.splice(0),
      update: async (id, fields) => void Object.assign(stored.find((s) => s.id === id)!, fields),
    },
    selection: { selected: () => selected, select: (s) => void (selected = s), applyDefault: () => {} },
    twitch: createTwitch({ fetch }),
    invoke: (async (name: string, args: unknown) => {
      calls.push([name, args]);
      return o.dialogAnswer ?? null;
    }) as SourcesDeps["invoke"],
    notices: { success: () => {}, error: () => {} },
    confirm: async () => o.confirm ?? true,
    getDisplayMedia: o.getDisplayMedia,
    nativeCapture: o.nativeCapture,
  };
  return { sources: createSources(deps), stored, states, calls, fetch, selected: () => selected };
}

describe("the input list", () => {
  test("the dialog's answer, a single path, a cancel and empty entries", async () => {
    const h = inputs({ dialogAnswer: ["/v/a.mp4", "", "/v/b.mkv", "/v/a.mp4"] });
    await h.sources.openAddVideos();
    expect(h.calls).toEqual([["shell.dialog.open", { multiple: true, filters: [{ name: "Video", extensions: VIDEO_EXTENSIONS }] }]]);
    expect(h.stored.map((s) => s.type === "file" && s.path)).toEqual(["/v/a.mp4", "/v/b.mkv"]);
    await h.sources.addFiles("/v/c.ts");
    await h.sources.addFiles(null);
    expect(h.stored).toHaveLength(3);
    expect(logs.filter((l) => l === "Skipping file with empty path")).toHaveLength(2);
    expect(h.stored[0]).toEqual({ id: expect.stringMatching(/^[\w-]{21}$/), type: "file", path: "/v/a.mp4", transcode: false });
  });

  test("addresses become channel, VOD or internet sources; nothing for a VOD without playlists", async () => {
    const h = inputs();
    await h.sources.addFromUrl("https://www.twitch.tv/somebody");
    await h.sources.addFromUrl("https://cdn.example.com/a.m3u8");
    await h.sources.addFromUrl("https://www.twitch.tv/videos/77");
    await expect(h.sources.addFromUrl("nonsense")).rejects.toThrow("Invalid URL: nonsense");
    expect(h.fetch).toHaveBeenCalledTimes(2); // the token, then a playlist without entries
    expect(h.stored.map(({ id: _, ...s }) => s)).toEqual([
      { type: "hls", origin: "twitch-stream", channelName: "somebody", sourceUrl: "https://www.twitch.tv/somebody", vod: false },
      { type: "hls", origin: "internet", vod: true, sourceUrl: "https://cdn.example.com/a.m3u8" },
    ]);
  });

  test("screen capture where the platform has none says so", async () => {
    const h = inputs();
    expect(h.sources.captureAvailable()).toBe(false);
    await expect(h.sources.startScreenCapture()).rejects.toThrow(NO_CAPTURE);
    const unavailable = inputs({ getDisplayMedia: async () => Promise.reject(new DOMException("Invalid constraint", "OverconstrainedError")) });
    await expect(unavailable.sources.startScreenCapture()).rejects.toThrow(`${NO_CAPTURE} (Invalid constraint)`);
    const refused = inputs({ getDisplayMedia: async () => Promise.reject(new DOMException("Permission denied", "NotAllowedError")) });
    await expect(refused.sources.startScreenCapture()).rejects.toThrow("Permission denied");
    expect([...h.stored, ...unavailable.stored, ...refused.stored]).toEqual([]);
  });

  test("a capture is added with its stream and removed when its track ends; renewal selects it", async () => {
    const listeners: (() => void)[] = [];
    const track = { getSettings: () => ({ width: 1280, height: 720, displaySurface: "monitor" }), addEventListener: (_: string, f: () => void) => listeners.push(f) };
    const stream = { getVideoTracks: () => [track] } as unknown as MediaStream;
    const asked: DisplayMediaStreamOptions[] = [];
    const h = inputs({ getDisplayMedia: async (c) => (asked.push(c), stream) });
    await h.sources.startScreenCapture();
    const source = h.stored[0]!;
    expect(source).toMatchObject({ type: "screen-capture", videoSettings: { width: 1280, height: 720 } });
    expect(h.states[source.id]?.stream).toBe(stream);
    expect(asked[0]).toEqual({ video: { frameRate: 60, displaySurface: "monitor" }, audio: { noiseSuppression: false, echoCancellation: false } });
    await h.sources.renewCapture(source as Extract<StoredSource, { type: "screen-capture" }>);
    expect(asked[1]!.video).toEqual({ width: 1280, height: 720, displaySurface: "monitor" });
    expect(h.selected()?.id).toBe(source.id);
    listeners[0]!();
    await Promise.resolve();
    expect(h.stored).toEqual([]);
  });

  test("in the desktop window the program's own capture is the source; removing or clearing ends it", async () => {
    const native = { starts: 0, stops: 0 };
    const nativeCapture = {
      start: async () => (native.starts++, { playlist: "/tmp/c/live.m3u8", epochMs: 5, fps: 30 }),
      stop: async () => void native.stops++,
    };
    const h = inputs({ nativeCapture });
    expect(h.sources.captureAvailable()).toBe(true);
    await h.sources.startScreenCapture();
    const source = h.stored[0]!;
    expect(source).toMatchObject({ type: "screen-capture", videoSettings: { displaySurface: "monitor", frameRate: 30 } });
    expect(h.states[source.id]).toEqual({ nativeCapture: { playlist: "/tmp/c/live.m3u8", epochMs: 5 } });
    expect(h.selected()?.id).toBe(source.id);
    // After the capture ended (its state gone), clicking the row starts it again.
    h.states[source.id] = {};
    await h.sources.renewCapture(source as Extract<StoredSource, { type: "screen-capture" }>);
    expect(native.starts).toBe(2);
    expect(h.states[source.id]?.nativeCapture).toBeDefined();
    await h.sources.remove(source.id);
    expect(native.stops).toBe(1);
    await h.sources.startScreenCapture();
    await h.sources.clearAll();
    expect(native.stops).toBe(2);
    expect(h.stored).toEqual([]);
  });

  test("clearing asks first", async () => {
    const refused = inputs({ confirm: false });
    await refused.sources.addFile("/v/a.mp4");
    await refused.sources.clearAll();
    expect(refused.stored).toHaveLength(1);
    const agreed = inputs();
    await agreed.sources.addFile("/v/a.mp4");
    await agreed.sources.clearAll();
    expect(agreed.stored).toHaveLength(0);
  });
});
