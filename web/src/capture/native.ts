// The program's own screen capture (desktop window: X11, or the desktop portal's PipeWire
// stream on Wayland). The commands:
//   capture_start {fps, windowSeconds, source, share} -> status (the frames encoded by
//     FFmpeg, H.264 with a key frame every second, one-second MPEG-TS segments in a
//     private temporary folder; source "auto" | "portal", share "monitor" | "window")
//   capture_stop, capture_status, capture_set_window {seconds}
//   capture_clip {seconds} | {start, end, wait} -> {path, start, end, duration}: an MP4
//     joined from the segments by stream copy; the page stores its bytes, then lets the
//     capture delete it (capture_release_clip {path})
//   capture_record_start {path}, capture_record_stop -> path
// and the events "capture-ended" {message} and "capture-recording-failed" {message, path}.
//
// The live picture is the capture's playlist (the newest four segments) played through
// the local server's file route with hls.js. Each playlist entry carries the wall-clock
// time of its segment, so the playhead's date (hls.js `playingDate`) minus the capture's
// start (`epochMs`) is the capture time of what the element shows: one reading of
// (element media time, capture time) maps every frame time of the trigger worker (the
// element's media time) onto the capture clock, which Autoclip's windows use.
import Hls, { type HlsConfig, type Loader, type LoaderContext } from "hls.js";
import { createEffect, createMemo, on, onCleanup, untrack } from "solid-js";
import { listenBackendEvent, type Bridge, type CommandArgs, type CommandName, type CommandResult } from "../bridge";
import { errorText } from "../errors";
import type { Notices } from "../frame/notices";
import type { Library } from "../library/library";
import { logger } from "../log";
import { fileUrl, type ServerAccess } from "../player/urls";
import type { PlayerServices } from "../player/wiring";
import type { Selection } from "../sources/selection";
import type { NativeCaptureControl } from "../sources/sources";
import { buildJobConfig, type JobConfig } from "../run/job";
import type { SettingsStore } from "../storage/settings";
import type { SourceStore } from "../storage/sources";
import type { StoredTrigger } from "../storage/types";
import type { TriggerWorker } from "../trigger";
import type { Capture } from "./capture";

const log = logger("capture");

// What the effect modules below read of the page's services.
export interface CaptureEffectsDeps {
  bridge: Bridge;
  notices: Notices;
  selection: Selection;
  sources: SourceStore;
  player: PlayerServices;
  capture: Capture;
  triggerWorker: TriggerWorker;
  library: Library;
  settings: SettingsStore;
}

// Seconds of the live picture kept behind the playhead.
const LIVE_BACK_BUFFER_SECONDS = 10;

type Invoke = <K extends CommandName>(name: K, args: CommandArgs<K>) => Promise<CommandResult<K>>;

export interface CaptureSourceChoice {
  source: "auto" | "portal";
  share: "monitor" | "window";
}

// `fps`: the "captureFrameRate" setting; anything other than 60 captures at 30.
// `sampleFps`: the "samplesPerSecond" setting, the frames a second the capture hands the
// live detection (sent when it is a positive number). `choice`: the "captureSource" and
// "captureShare" settings.
export function nativeCaptureControl(
  invoke: Invoke,
  windowSeconds: () => number,
  fps: () => number = () => 30,
  sampleFps: () => unknown = () => undefined,
  choice: () => CaptureSourceChoice = () => ({ source: "auto", share: "monitor" }),
): NativeCaptureControl {
  return {
    async start() {
      const samples = Number(sampleFps());
      const { source, share } = choice();
      const args: CommandArgs<"capture_start"> = {
        fps: fps() === 60 ? 60 : 30,
        windowSeconds: windowSeconds(),
        source: source === "portal" ? "portal" : "auto",
        share: share === "window" ? "window" : "monitor",
      };
      if (Number.isFinite(samples) && samples > 0) args.sampleFps = samples;
      const status = await invoke("capture_start", args);
      log.info("screen capture running in", status.dir);
      return { playlist: status.playlist, epochMs: status.epochMs, fps: status.fps };
    },
    async stop() {
      await invoke("capture_stop", {});
    },
  };
}

// The file route needs the token on every request; segment addresses in the playlist are
// relative and so come without it.
export function withToken(url: string, token: string): string {
  return /[?&]access_token=/.test(url) ? url : `${url}${url.includes("?") ? "&" : "?"}access_token=${encodeURIComponent(token)}`;
}

type LoaderClass = new (config: HlsConfig) => Loader<LoaderContext>;

function tokenLoader(access: ServerAccess, Base: LoaderClass = Hls.DefaultConfig.loader): LoaderClass {
  return class TokenLoader extends Base {
    constructor(config: HlsConfig) {
      super({ ...config, xhrSetup: (xhr: XMLHttpRequest, url: string) => xhr.open("GET", withToken(url, access.token), true) });
    }
  };
}

// Effect module: plays the native capture's live picture while its source is selected,
// and keeps the capture clock reading up to date.
export function onNativeCapture(app: CaptureEffectsDeps): void {
  const { player, capture } = app;
  createEffect(() => {
    const video = player.player.video();
    const source = app.selection.selected();
    if (!video || source?.type !== "screen-capture") return;
    const info = app.sources.states[source.id]?.nativeCapture;
    if (!info) return;
    let hls: Hls | undefined;
    let undone = false;
    const read = () => {
      const date = hls?.playingDate;
      if (date) capture.setClock({ mediaTime: video.currentTime, captureTime: (date.getTime() - info.epochMs) / 1000 });
    };
    untrack(() => {
      player.serverAccess().then(
        (access) => {
          if (undone) return;
          if (!Hls.isSupported()) throw new Error("HLS is not supported");
          hls = new Hls({
            loader: tokenLoader(access),
            liveSyncDurationCount: 2,
            maxLiveSyncPlaybackRate: 1.5,
            // What has been shown is let go: hls.js keeps it all by default, and a capture
            // that runs for hours would fill the web process's memory with it.
            backBufferLength: LIVE_BACK_BUFFER_SECONDS,
          });
          hls.on(Hls.Events.ERROR, (_e, data) => {
            if (data.fatal) log.error(`live picture failed: ${data.type} ${data.details}`);
          });
          hls.loadSource(fileUrl(access, info.playlist));
          hls.attachMedia(video);
          video.controls = false;
          video.muted = true;
          video.autoplay = true;
          video.addEventListener("timeupdate", read);
        },
        (err: unknown) => log.error("cannot show the capture:", errorText(err)),
      );
    });
    onCleanup(() => {
      undone = true;
      video.removeEventListener("timeupdate", read);
      capture.setClock(undefined);
      if (hls) {
        hls.detachMedia();
        hls.destroy();
      }
    });
  });
}

// Effect module: the native capture's own events, and the replay window's length.
export function onCaptureEvents(app: CaptureEffectsDeps): void {
  if (!app.bridge.insideShell()) return;
  // A capture left running by a page that was reloaded has no source any more.
  app.bridge.invoke("capture_stop", {}).catch((err: unknown) => log.warn("cannot stop an earlier capture:", errorText(err)));
  listenBackendEvent("capture-ended", ({ message }) => {
    log.error(message);
    app.notices.error(message);
    app.capture.ended();
    for (const [id, state] of Object.entries(app.sources.states))
      if (state?.nativeCapture) app.sources.mergeState(id, { nativeCapture: undefined });
    // Collects the ended capture and deletes its folder (saved clips are in the database).
    app.bridge.invoke("capture_stop", {}).catch((err: unknown) => log.warn("cannot clean up the capture:", errorText(err)));
  });
  listenBackendEvent("capture-recording-failed", ({ message }) => {
    log.error(message);
    app.notices.error(message);
    app.capture.ended();
  });
}

// Effect module (onReplayBufferDurationChange): the window follows the setting (and
// Autoclip's triggers) while the replay buffer is on.
export function onReplayBufferDurationChange(app: CaptureEffectsDeps): void {
  createEffect(() => {
    // The page's own encoder path follows the setting itself.
    if (app.capture.kind === "webcodecs") return;
    if (!app.capture.replayBufferOn() || !app.capture.live()) return;
    const seconds = app.capture.windowSeconds();
    untrack(() => {
      log.info(`set replay buffer duration to ${seconds}s`);
      app.bridge.invoke("capture_set_window", { seconds }).catch((err: unknown) => log.error(errorText(err)));
    });
  });
}

// Effect module: Autoclip listens to the trigger worker's "clip" notifications (the
// browser path; in the desktop window the worker does not read the live picture).
export function onAutoclip(app: CaptureEffectsDeps): void {
  const off = app.triggerWorker.onClip((n) => app.capture.onClipNotification(n));
  onCleanup(off);
}

// The job description of the live detection: the loaded configuration's enabled triggers
// as a file job gets them; the key changes whenever the description does.
// `robust`: the robust reading, as a file job of the same configuration would get it.
export function liveJobConfig(
  triggers: readonly StoredTrigger[],
  samplesPerSecond: unknown,
  language: unknown,
  robust = false,
): JobConfig | undefined {
  if (!triggers.some((t) => t.enabled)) return undefined;
  const samples = Number(samplesPerSecond);
  return buildJobConfig(triggers, "", Number.isFinite(samples) && samples > 0 ? samples : 2, false, typeof language === "string" ? language : "eng", robust);
}

// Effect module: while the native capture runs and a configuration with enabled triggers
// is loaded, its triggers run on the native engine over the capture's own sampled frames
// (capture_detect_start, again for every change of the description: the backend replaces
// the running one); their results reach Autoclip with capture-clock times.
export function onLiveDetection(app: CaptureEffectsDeps): void {
  if (!app.bridge.insideShell()) return;
  const { bridge, capture, library, settings, notices } = app;
  let requests: Promise<unknown> = Promise.resolve();
  // The description as text: an unchanged one (another setting changed) is not sent again.
  const description = createMemo(() => {
    if (!capture.live() || settings.accessor("liveDetectionInPage")()) return undefined;
    const loaded = library.loadedConfig();
    // The configuration's own choice of the robust reading wins over the setting.
    const own = loaded?.robustReading;
    const robust = typeof own === "boolean" ? own : settings.accessor("robustReading")() === true;
    const config = liveJobConfig(loaded?.triggers ?? [], settings.accessor("samplesPerSecond")(), settings.accessor("language")(), robust);
    return JSON.stringify(config ?? null);
  });
  createEffect(
    on(description, (text, previous) => {
      // The capture stopped (its stop ended the detection) or the in-page path took over.
      if (text === undefined) {
        capture.setLiveDetection(false);
        if (previous !== undefined && previous !== "null" && capture.live())
          requests = requests.then(() => bridge.invoke("capture_detect_stop", {}).catch((err: unknown) => log.warn("live detection:", errorText(err))));
        return;
      }
      const config = JSON.parse(text) as JobConfig | null;
      capture.setLiveDetection(config !== null);
      // One request at a time, in order: the last description is the one that runs.
      requests = requests.then(() =>
        (config ? bridge.invoke("capture_detect_start", { config }) : bridge.invoke("capture_detect_stop", {})).catch((err: unknown) => {
          log.error("live detection:", errorText(err));
          if (config) notices.error(`Live detection could not start: ${errorText(err)}`);
        }),
      );
    }),
  );
  listenBackendEvent("trigger-run", (p) => {
    if (p.live) capture.onLiveDetection(p);
  });
  listenBackendEvent("live-detection-ended", ({ reason, message }) => {
    if (reason === "failed") {
      log.error(message);
      notices.error(message);
    } else {
      log.info(message);
    }
  });
}

export const CAPTURE_EFFECT_MODULES = [
  { name: "onNativeCapture", start: onNativeCapture },
  { name: "onCaptureEvents", start: onCaptureEvents },
  { name: "onReplayBufferDurationChange", start: onReplayBufferDurationChange },
  { name: "onAutoclip", start: onAutoclip },
  { name: "onLiveDetection", start: onLiveDetection },
];
