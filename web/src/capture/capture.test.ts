import { createRoot, createSignal } from "solid-js";
import { describe, expect, it } from "vitest";
import type { ReplayBufferClip, Source, SourceState, StoredTrigger } from "../storage/types";
import { createCapture, type CaptureDeps } from "./capture";
import { ocrTrigger } from "../../tests/support/triggers";
import { liveJobConfig, nativeCaptureControl, type CaptureSourceChoice } from "./native";

type Call = [string, Record<string, unknown>];

function setup(opts: { live?: boolean; dialog?: string | null } = {}) {
  const calls: Call[] = [];
  const stored: ReplayBufferClip[] = [];
  const timers: (() => void)[] = [];
  let capturedUntil = 0;
  const source: Source = { id: "cap", type: "screen-capture", videoSettings: {} };
  const states: Record<string, SourceState> = { cap: opts.live === false ? {} : { nativeCapture: { playlist: "/t/live.m3u8", epochMs: 0 } } };
  const triggers: StoredTrigger[] = [
    { id: "kill", title: "Kill", enabled: true, debug: false, secondsBefore: 5, secondsAfter: 3, configId: "c" } as StoredTrigger,
    { id: "knock", title: "Knock", enabled: true, debug: false, secondsBefore: 20, secondsAfter: 2, configId: "c" } as StoredTrigger,
  ];
  const invoke = (async (name: string, args: Record<string, unknown>) => {
    calls.push([name, args]);
    switch (name) {
      case "capture_clip": {
        const seconds = args.seconds as number | undefined;
        const start = seconds !== undefined ? 40 - Math.floor(seconds) : Math.floor(args.start as number);
        const end = seconds !== undefined ? 40 : Math.ceil(args.end as number);
        return { path: `/t/clip-${calls.length}.mp4`, start, end, duration: end - start + 0.04 };
      }
      case "capture_status":
        return { running: true, capturedUntil };
      case "shell.dialog.save":
        return opts.dialog === undefined ? "/home/u/rec.ts" : opts.dialog;
      case "capture_record_stop":
        return "/home/u/rec.ts";
      default:
        return null;
    }
  }) as CaptureDeps["invoke"];
  const [replay] = createSignal(15);
  const capture = createRoot(() =>
    createCapture({
      invoke,
      replayBufferDuration: replay,
      selected: () => source,
      sourceStates: states,
      putClip: async (clip) => void stored.push(clip),
      serverAccess: async () => ({ port: 1, token: "T" }),
      triggers: () => triggers,
      notices: { success: () => {}, error: () => {} },
      fetch: (async () => new Response(new Uint8Array([1, 2, 3]))) as unknown as typeof fetch,
      setTimer: (f) => void timers.push(f),
    }),
  );
  // Runs the timers armed so far (one poll of Autoclip) and lets their saves finish.
  const runTimers = async () => {
    for (const f of timers.splice(0)) f();
    await new Promise((r) => setTimeout(r, 20));
  };
  return { capture, calls, stored, states, setCaptured: (t: number) => (capturedUntil = t), runTimers };
}

describe("capture controls", () => {
  it("refuses to clip without a replay buffer or without a live capture", async () => {
    const a = setup();
    await expect(a.capture.saveReplayClip()).rejects.toThrow("no replay buffer");
    await a.capture.toggleReplayBuffer();
    delete a.states.cap!.nativeCapture;
    await expect(a.capture.saveReplayClip()).rejects.toThrow("no media stream");
    const b = setup({ live: false });
    await expect(b.capture.toggleReplayBuffer()).rejects.toThrow("No media stream");
    expect(b.capture.replayBufferOn()).toBe(false);
  });

  it("stores the last n seconds as an MP4 replay-buffer clip and deletes the file", async () => {
    const { capture, calls, stored } = setup();
    await capture.toggleReplayBuffer();
    expect(calls).toContainEqual(["capture_set_window", { seconds: 15 }]);
    const id = await capture.saveReplayClip();
    expect(calls).toContainEqual(["capture_clip", { seconds: 15 }]);
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ id, type: "replay-buffer", duration: 15, mimeType: "video/mp4", data: new Uint8Array([1, 2, 3]) });
    expect(calls.some(([n, a]) => n === "capture_release_clip" && String(a.path).endsWith(".mp4"))).toBe(true);
  });

  it("turning Autoclip on starts the replay buffer with a window covering the longest trigger", async () => {
    const { capture, calls } = setup();
    await capture.toggleAutoclip();
    expect(capture.replayBufferOn()).toBe(true);
    expect(capture.autoclipOn()).toBe(true);
    // The longest window (knock: 22 s) held for the longest pre-roll (20 s) plus 2 s of
    // slack, behind a live picture trailing by up to 6 s.
    expect(capture.windowSeconds()).toBe(50);
    expect(calls.at(-1)).toEqual(["capture_set_window", { seconds: 50 }]);
    await capture.toggleReplayBuffer();
    expect(capture.autoclipOn()).toBe(true); // Autoclip stays set, and saves nothing meanwhile
  });

  it("records into the picked file; a cancelled dialog records nothing", async () => {
    const cancelled = setup({ dialog: null });
    await cancelled.capture.toggleRecording();
    expect(cancelled.capture.recording()).toBe(false);
    const { capture, calls } = setup();
    await capture.toggleRecording();
    expect(calls).toContainEqual(["shell.dialog.save", { defaultPath: "zelvane-recording.ts", filters: [{ name: "Video File", extensions: ["ts"] }] }]);
    expect(calls).toContainEqual(["capture_record_start", { path: "/home/u/rec.ts" }]);
    expect(capture.recording()).toBe(true);
    await capture.toggleRecording();
    expect(capture.recording()).toBe(false);
  });

  it("Autoclip saves each match's window on the capture clock once no later match can join it", async () => {
    const { capture, calls, stored, setCaptured, runTimers } = setup();
    await capture.toggleAutoclip();
    // The playhead at media time 2 shows capture time 30.
    capture.setClock({ mediaTime: 2, captureTime: 30 });
    capture.onClipNotification({ type: "clip", triggerId: "kill", text: "KILL", frameTime: 4 }); // t = 32: [27, 35]
    capture.onClipNotification({ type: "clip", triggerId: "kill", text: "KILL", frameTime: 5 }); // t = 33: [28, 36]
    setCaptured(34);
    await runTimers();
    expect(calls.filter(([n]) => n === "capture_clip")).toEqual([]);
    // Captured, but the live picture is only 1 s past the window's end: a match of the
    // same banner (or of a knock, 20 s pre-roll) may still come.
    setCaptured(40);
    capture.setClock({ mediaTime: 9, captureTime: 37 });
    await runTimers();
    expect(calls.filter(([n]) => n === "capture_clip")).toEqual([]);
    capture.onClipNotification({ type: "clip", triggerId: "kill", text: "KILL", frameTime: 6 }); // t = 34: [29, 37], joins
    setCaptured(60);
    capture.setClock({ mediaTime: 29, captureTime: 57 }); // 37 + 20 s pre-roll + 2 s of slack > 57: still open
    await runTimers();
    expect(calls.filter(([n]) => n === "capture_clip")).toEqual([]);
    capture.setClock({ mediaTime: 31, captureTime: 59 });
    await runTimers();
    const clips = calls.filter(([n]) => n === "capture_clip");
    expect(clips).toEqual([["capture_clip", { start: 27, end: 37, wait: 2 }]]);
    expect(stored).toHaveLength(1);
    expect(capture.autoclipSaves()[0]).toMatchObject({ start: 27, end: 37, triggerIds: ["kill"] });
    // A later match overlapping the saved footage saves only what follows it.
    capture.onClipNotification({ type: "clip", triggerId: "kill", text: "KILL", frameTime: 9 }); // t = 37: [32, 40]
    setCaptured(65);
    capture.setClock({ mediaTime: 34, captureTime: 62 });
    await runTimers();
    expect(calls.filter(([n]) => n === "capture_clip").at(-1)).toEqual(["capture_clip", { start: 37, end: 40, wait: 2 }]);
  });

  it("Autoclip ignores matches while it is off or before the clock is known", async () => {
    const { capture, calls, setCaptured, runTimers } = setup();
    await capture.toggleReplayBuffer();
    capture.setClock({ mediaTime: 0, captureTime: 0 });
    capture.onClipNotification({ type: "clip", triggerId: "kill", text: "KILL", frameTime: 10 });
    await capture.toggleAutoclip();
    capture.setClock(undefined);
    capture.onClipNotification({ type: "clip", triggerId: "kill", text: "KILL", frameTime: 10 });
    setCaptured(100);
    await runTimers();
    expect(calls.filter(([n]) => n === "capture_clip")).toEqual([]);
  });
});

describe("Autoclip on the native live detection", () => {
  const reading = (triggerId: string, timestamp: number, matched: boolean) => ({ frameNum: 0, stats: null, triggerId, timestamp, value: "", matched, live: true });

  it("places matches at their capture time and closes a window when the readings have passed it by the hold", async () => {
    const { capture, calls, setCaptured, runTimers } = setup();
    await capture.toggleAutoclip();
    capture.setLiveDetection(true);
    // No picture clock at all: the readings carry capture times themselves.
    capture.onLiveDetection(reading("kill", 32, true)); // [27, 35]
    capture.onLiveDetection(reading("knock", 32, false)); // read, no match
    capture.onLiveDetection(reading("kill", 33, true)); // [28, 36]
    setCaptured(60);
    // Read up to 57: 36 + 20 s (the longest pre-roll) + 2 s of slack is not passed yet.
    capture.onLiveDetection(reading("knock", 57, false));
    await runTimers();
    expect(calls.filter(([n]) => n === "capture_clip")).toEqual([]);
    capture.onLiveDetection(reading("knock", 58.5, false));
    await runTimers();
    expect(calls.filter(([n]) => n === "capture_clip")).toEqual([["capture_clip", { start: 27, end: 36, wait: 2 }]]);
    expect(capture.autoclipSaves()[0]).toMatchObject({ start: 27, end: 36, triggerIds: ["kill"] });
  });

  it("ignores readings of unknown triggers and matches while Autoclip is off", async () => {
    const { capture, calls, setCaptured, runTimers } = setup();
    await capture.toggleReplayBuffer();
    capture.setLiveDetection(true);
    capture.onLiveDetection(reading("kill", 10, true));
    await capture.toggleAutoclip();
    capture.onLiveDetection(reading("gone", 12, true));
    capture.onLiveDetection(reading("kill", Number.NaN, true));
    setCaptured(100);
    capture.onLiveDetection(reading("kill", 99, false));
    await runTimers();
    expect(calls.filter(([n]) => n === "capture_clip")).toEqual([]);
  });
});

describe("native capture start", () => {
  it("asks for the frame rate of the setting, 30 for anything but 60", async () => {
    for (const [setting, fps] of [[60, 60], [30, 30], [45, 30], [Number.NaN, 30]] as const) {
      const calls: Call[] = [];
      const invoke = (async (name: string, args: Record<string, unknown>) => {
        calls.push([name, args]);
        return { playlist: "/t/live.m3u8", epochMs: 1, fps, dir: "/t" };
      }) as unknown as Parameters<typeof nativeCaptureControl>[0];
      await nativeCaptureControl(invoke, () => 20, () => setting).start();
      expect(calls).toEqual([["capture_start", { fps, windowSeconds: 20, source: "auto", share: "monitor" }]]);
    }
  });

  it("passes the source settings, and the defaults for anything unknown", async () => {
    const cases = [
      [{ source: "portal", share: "window" }, { source: "portal", share: "window" }],
      [{ source: "auto", share: "monitor" }, { source: "auto", share: "monitor" }],
      [{ source: "x", share: "y" }, { source: "auto", share: "monitor" }],
    ] as const;
    for (const [setting, sent] of cases) {
      const calls: Call[] = [];
      const invoke = (async (name: string, args: Record<string, unknown>) => {
        calls.push([name, args]);
        return { playlist: "/t/live.m3u8", epochMs: 1, fps: 30, dir: "/t" };
      }) as unknown as Parameters<typeof nativeCaptureControl>[0];
      await nativeCaptureControl(invoke, () => 15, () => 30, () => undefined, () => setting as unknown as CaptureSourceChoice).start();
      expect(calls).toEqual([["capture_start", { fps: 30, windowSeconds: 15, ...sent }]]);
    }
  });

  it("asks for the live detection's sampling rate of the setting when it is one", async () => {
    for (const [setting, sent] of [[4, 4], [0.5, 0.5], [0, undefined], ["x", undefined]] as const) {
      const calls: Call[] = [];
      const invoke = (async (name: string, args: Record<string, unknown>) => {
        calls.push([name, args]);
        return { playlist: "/t/live.m3u8", epochMs: 1, fps: 30, dir: "/t" };
      }) as unknown as Parameters<typeof nativeCaptureControl>[0];
      await nativeCaptureControl(invoke, () => 20, () => 30, () => setting).start();
      expect(calls[0]![1].sampleFps).toBe(sent);
    }
  });
});

describe("live detection job", () => {
  it("is the file job's description, with the robust reading when asked and none without triggers", () => {
    const triggers = [ocrTrigger("kill", { enabled: true }), ocrTrigger("off", { enabled: false })];
    const plain = liveJobConfig(triggers, 4, "deu");
    expect(plain?.triggers.map((t) => t.id)).toEqual(["kill"]);
    expect(plain?.samplesPerSecond).toBe(4);
    expect(plain?.robust).toBeUndefined();
    expect(liveJobConfig(triggers, "x", undefined, true)).toMatchObject({ robust: true, samplesPerSecond: 2 });
    expect(liveJobConfig([ocrTrigger("off", { enabled: false })], 2, "eng", true)).toBeUndefined();
  });
});
