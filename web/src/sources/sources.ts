// The input list's actions: files from the dialog and from drops, addresses, screen
// captures, removal and clearing.
import { createSignal, type Accessor } from "solid-js";
import type { CommandArgs, CommandName, CommandResult } from "../bridge";
import { logger } from "../log";
import { newId } from "../storage/ids";
import type { ScreenCaptureSource, SourceState, StoredSource } from "../storage/types";
import type { Selection } from "./selection";
import type { Twitch } from "./twitch";
import { classifyUrl, isValidUrl } from "./urls";

const log = logger("sources");

export const VIDEO_EXTENSIONS = ["flv", "mp4", "m3u8", "ts", "3gp", "mov", "avi", "wmv", "mkv", "webm"];

export const CAPTURE_AUDIO: MediaTrackConstraints = { noiseSuppression: false, echoCancellation: false };
const CAPTURE_VIDEO = { frameRate: 60, displaySurface: "monitor" } as MediaTrackConstraints;

export const NO_CAPTURE =
  "Screen capture is not available here: this desktop offers no screen-sharing service to the window (no desktop portal)";

// The parts of the source store the input list uses.
export interface SourceStoreLike {
  readonly states: Readonly<Record<string, SourceState>>;
  mergeState(id: string, fields: SourceState): void;
  add(source: StoredSource, stream?: MediaStream): Promise<boolean>;
  remove(id: string): Promise<void>;
  clear(): Promise<void>;
  update(id: string, fields: Partial<StoredSource>): Promise<void>;
}

export interface SourcesDeps {
  store: SourceStoreLike;
  selection: Selection;
  twitch: Twitch;
  invoke: <K extends CommandName>(name: K, args: CommandArgs<K>) => Promise<CommandResult<K>>;
  notices: { success(text: string): void; error(text: string): void };
  confirm: (o: { title: string; children: string; confirmLabel: string }) => Promise<boolean>;
  // The platform's display capture; absent where there is none.
  getDisplayMedia?: (constraints: DisplayMediaStreamOptions) => Promise<MediaStream>;
  // The program's own screen capture (desktop window); used instead of the platform's.
  nativeCapture?: NativeCaptureControl;
}

// Starting and stopping the native capture; start answers the running capture when one
// runs already.
export interface NativeCaptureControl {
  start(): Promise<{ playlist: string; epochMs: number; fps: number }>;
  stop(): Promise<void>;
}

export interface Sources {
  addFile(path: string): Promise<boolean>;
  // Adds every path of a dialog answer or a drop, in order.
  addFiles(answer: string | string[] | null | undefined): Promise<void>;
  openAddVideos(): Promise<void>;
  addFromUrl(url: string): Promise<void>;
  startScreenCapture(): Promise<void>;
  renewCapture(source: ScreenCaptureSource): Promise<void>;
  remove(id: string): Promise<void>;
  clearAll(): Promise<void>;
  // The window is being dragged over with files.
  dragging: Accessor<boolean>;
  setDragging(on: boolean): void;
  captureAvailable(): boolean;
}

export function createSources(deps: SourcesDeps): Sources {
  const [dragging, setDragging] = createSignal(false);

  const addFile = (path: string) => deps.store.add({ id: newId(), type: "file", path, transcode: false });

  async function addFiles(answer: string | string[] | null | undefined): Promise<void> {
    const paths = Array.isArray(answer) ? answer : [answer];
    for (const path of paths) {
      if (!path) {
        log.warn("Skipping file with empty path");
        continue;
      }
      await addFile(path);
    }
  }

  async function addFromUrl(url: string): Promise<void> {
    if (!isValidUrl(url)) throw new Error(`Invalid URL: ${url}`);
    const kind = classifyUrl(url, deps.twitch.config.webDomain);
    if (kind.kind === "twitch-stream") {
      log.info("parsed channel name", kind.channelName);
      await deps.store.add({ id: newId(), type: "hls", origin: "twitch-stream", channelName: kind.channelName, sourceUrl: url, vod: false });
    } else if (kind.kind === "twitch-vod") {
      log.info("parsed vod id", kind.vodId);
      const playlists = await deps.twitch.resolveTwitchVod(kind.vodId);
      if (playlists.length === 0 || !playlists[0]!.url) return;
      await deps.store.add({ id: newId(), type: "hls", origin: "twitch-vod", vodId: kind.vodId, vod: true, sourceUrl: url });
    } else {
      await deps.store.add({ id: newId(), type: "hls", origin: "internet", vod: true, sourceUrl: url });
    }
  }

  async function capture(video: MediaTrackConstraints): Promise<{ stream: MediaStream; track: MediaStreamTrack }> {
    if (!deps.getDisplayMedia) throw new Error(NO_CAPTURE);
    let stream: MediaStream;
    try {
      stream = await deps.getDisplayMedia({ video, audio: CAPTURE_AUDIO });
    } catch (err) {
      // The user closing or refusing the picker is an answer; anything else (WebKitGTK
      // answers "Invalid constraint" to every request without a portal) means there is no
      // capture here.
      const name = err instanceof Error ? err.name : "";
      if (name === "AbortError" || name === "NotAllowedError") throw err;
      throw new Error(`${NO_CAPTURE} (${err instanceof Error ? err.message : String(err)})`);
    }
    const track = stream.getVideoTracks()[0];
    if (!track) throw new Error("The screen capture has no video");
    return { stream, track };
  }

  // The program captures the screen itself; the live picture is its playlist.
  async function startNativeCapture(existing?: ScreenCaptureSource): Promise<void> {
    const native = deps.nativeCapture!;
    const running = await native.start();
    const nativeCapture = { playlist: running.playlist, epochMs: running.epochMs };
    if (existing) {
      deps.store.mergeState(existing.id, { nativeCapture });
      deps.selection.select(existing);
      return;
    }
    const source: ScreenCaptureSource = {
      id: newId(),
      type: "screen-capture",
      videoSettings: { displaySurface: "monitor", frameRate: running.fps } as MediaTrackSettings,
    };
    if (await deps.store.add(source)) {
      deps.store.mergeState(source.id, { nativeCapture });
      deps.selection.select(source);
    }
  }

  async function stopNativeCaptureOf(id: string): Promise<void> {
    if (deps.nativeCapture && deps.store.states[id]?.nativeCapture) await deps.nativeCapture.stop();
  }

  async function startScreenCapture(): Promise<void> {
    if (deps.nativeCapture) return startNativeCapture();
    const { stream, track } = await capture(CAPTURE_VIDEO);
    const source: ScreenCaptureSource = { id: newId(), type: "screen-capture", videoSettings: track.getSettings() };
    track.addEventListener("ended", () => void deps.store.remove(source.id));
    await deps.store.add(source, stream);
  }

  async function renewCapture(source: ScreenCaptureSource): Promise<void> {
    if (deps.nativeCapture) return startNativeCapture(source);
    const { stream, track } = await capture(source.videoSettings as MediaTrackConstraints);
    track.addEventListener("ended", () => void deps.store.remove(source.id));
    await deps.store.update(source.id, { videoSettings: track.getSettings() });
    deps.store.mergeState(source.id, { stream });
    deps.selection.select(source);
  }

  return {
    addFile,
    addFiles,
    async openAddVideos() {
      const answer = await deps.invoke("shell.dialog.open", { multiple: true, filters: [{ name: "Video", extensions: VIDEO_EXTENSIONS }] });
      await addFiles(answer);
    },
    addFromUrl,
    startScreenCapture,
    renewCapture,
    async remove(id) {
      await stopNativeCaptureOf(id);
      await deps.store.remove(id);
    },
    async clearAll() {
      const ok = await deps.confirm({ title: "Clear inputs", children: "Are you sure you want to delete all current inputs?", confirmLabel: "Clear" });
      if (!ok) return;
      // The program's own capture ends with the list (a browser capture's tracks do not).
      for (const id of Object.keys(deps.store.states)) await stopNativeCaptureOf(id);
      await deps.store.clear();
    },
    dragging,
    setDragging,
    captureAvailable: () => deps.nativeCapture !== undefined || deps.getDisplayMedia !== undefined,
  };
}
