// The input list, the selection, the Twitch client and the detection run, made over the
// page's stores. createAppServices calls this and adds the four to the app's services.
import type { Bridge } from "../bridge";
import { showDesktopOnlyDialog } from "../frame/DesktopOnly";
import type { DialogService } from "../frame/dialogs";
import type { Notices } from "../frame/notices";
import type { Library } from "../library/library";
import type { ClipStore } from "../storage/clips";
import type { LiveLists } from "../storage/live";
import type { SettingsStore } from "../storage/settings";
import type { SourceStore } from "../storage/sources";
import { createSelection, type Selection } from "../sources/selection";
import { createSources, type NativeCaptureControl, type Sources } from "../sources/sources";
import { nativeCaptureControl } from "../capture/native";
import { createTwitch, type Twitch, type TwitchConfig } from "../sources/twitch";
import { createRun, type Run } from "./run";

export interface RunServices {
  // The selected input (or replay-buffer clip).
  selection: Selection;
  // The input list's actions (files, drops, addresses, captures).
  inputs: Sources;
  twitch: Twitch;
  // The detection run.
  run: Run;
}

export interface RunServicesDeps {
  bridge: Bridge;
  settings: SettingsStore;
  lists: LiveLists;
  sources: SourceStore;
  clips: ClipStore;
  notices: Notices;
  dialogs: DialogService;
  library: Library;
  storage?: Storage;
  // The player's video element; until the player provides it, the one in the player's box.
  video?: () => HTMLVideoElement | undefined;
  // Export of all clips into a folder (the automatic export at the end of a run).
  exportClips?: (folder: string) => Promise<unknown>;
  // The platform's display capture; by default the page's own where it has one.
  getDisplayMedia?: (constraints: DisplayMediaStreamOptions) => Promise<MediaStream>;
  // The program's own screen capture; by default inside the desktop window.
  nativeCapture?: NativeCaptureControl;
}

// Overrides of the Twitch services (host names, client identifier), for tests: a JSON
// object stored under this key of the page's key-value store.
export const TWITCH_OVERRIDE_KEY = "zelvane.twitch";

function twitchOverrides(storage: Storage | undefined): Partial<TwitchConfig> {
  try {
    return JSON.parse(storage?.getItem(TWITCH_OVERRIDE_KEY) ?? "{}") as Partial<TwitchConfig>;
  } catch {
    return {};
  }
}

function pageDisplayMedia(): RunServicesDeps["getDisplayMedia"] {
  const media = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
  return media?.getDisplayMedia ? (c) => media.getDisplayMedia(c) : undefined;
}

export function createRunServices(deps: RunServicesDeps): RunServices {
  const { bridge, lists, sources, notices, dialogs } = deps;
  const selection = createSelection({ lists });
  const twitch = createTwitch({ fetch: (request) => bridge.invoke("shell.http.fetch", request), config: twitchOverrides(deps.storage) });
  const inputs = createSources({
    store: sources,
    selection,
    twitch,
    invoke: bridge.invoke,
    notices,
    confirm: (o) => dialogs.confirm(o),
    getDisplayMedia: deps.getDisplayMedia ?? pageDisplayMedia(),
    nativeCapture:
      deps.nativeCapture ??
      (bridge.insideShell()
        ? nativeCaptureControl(
            bridge.invoke,
            () => deps.settings.get("replayBufferDuration"),
            () => deps.settings.get("captureFrameRate"),
            () => deps.settings.get("samplesPerSecond"),
            () => ({ source: deps.settings.get("captureSource"), share: deps.settings.get("captureShare") }),
          )
        : undefined),
  });
  const run = createRun({
    invoke: bridge.invoke,
    insideShell: bridge.insideShell,
    settings: deps.settings,
    lists,
    sourceStates: sources.states,
    mergeSourceState: sources.mergeState,
    clips: deps.clips,
    loadedConfig: () => deps.library.loadedConfig(),
    selection,
    notices,
    confirm: (o) => dialogs.confirm(o),
    showDesktopOnly: () => void showDesktopOnlyDialog(dialogs),
    video: deps.video ?? (() => document.querySelector<HTMLVideoElement>(".player video") ?? undefined),
    exportClips: deps.exportClips,
    exists: (path) => bridge.invoke("shell.fs.exists", { path }),
  });
  return { selection, inputs, twitch, run };
}
