// The capture service made over the page's stores, for the app services.
import { createRoot, type Accessor } from "solid-js";
import type { Bridge } from "../bridge";
import type { Notices } from "../frame/notices";
import type { Library } from "../library/library";
import type { PlayerServices } from "../player/wiring";
import type { ClipStore } from "../storage/clips";
import type { SettingsStore } from "../storage/settings";
import type { SourceStore } from "../storage/sources";
import type { Source } from "../storage/types";
import { createCapture, type Capture } from "./capture";
import { createWebCodecsCapture, webCodecsAvailable } from "./webcodecs";
import type { ClipNotification } from "../trigger";

export interface CaptureServicesDeps {
  bridge: Bridge;
  settings: SettingsStore;
  sources: SourceStore;
  clips: ClipStore;
  notices: Notices;
  library: Library;
  selection: { selected: Accessor<Source | undefined> };
  player: PlayerServices;
}

export function createCaptureServices(deps: CaptureServicesDeps): Capture {
  // Outside the desktop window, a browser with WebCodecs and display capture encodes in
  // the page; the program's own capture serves the desktop window.
  const inPage = !deps.bridge.insideShell() && webCodecsAvailable();
  const capture = createRoot(() =>
    inPage
      ? createWebCodecsCapture({
          stream: deps.player.player.stream,
          video: deps.player.player.video,
          selected: deps.selection.selected,
          replayBufferDuration: deps.settings.accessor("replayBufferDuration"),
          notices: deps.notices,
        })
      : createCapture({
          invoke: deps.bridge.invoke,
          replayBufferDuration: deps.settings.accessor("replayBufferDuration"),
          selected: deps.selection.selected,
          sourceStates: deps.sources.states,
          putClip: (clip) => deps.clips.put(clip),
          serverAccess: deps.player.serverAccess,
          triggers: () => deps.library.loadedConfig()?.triggers ?? [],
          notices: deps.notices,
        }),
  );
  // A handle for the end-to-end tests and a developer's console: the state, the
  // operations, and a trigger match as the trigger worker would report it.
  if (typeof window !== "undefined") {
    (window as { zelvaneCapture?: unknown }).zelvaneCapture = {
      state: () => ({
        live: capture.live(),
        recording: capture.recording(),
        replayBufferOn: capture.replayBufferOn(),
        autoclipOn: capture.autoclipOn(),
        windowSeconds: capture.windowSeconds(),
        autoclipSaves: capture.autoclipSaves(),
      }),
      status: () => deps.bridge.invoke("capture_status", {}),
      // The loaded configuration's enabled triggers and their windows.
      triggers: () =>
        (deps.library.loadedConfig()?.triggers ?? [])
          .filter((t) => t.enabled)
          .map((t) => ({ id: t.id, secondsBefore: t.secondsBefore ?? 0, secondsAfter: t.secondsAfter ?? 0 })),
      saveReplayClip: () => capture.saveReplayClip(),
      // Recording to a path of the test's own, without the save dialog.
      recordTo: (path: string) => deps.bridge.invoke("capture_record_start", { path }),
      recordStop: () => deps.bridge.invoke("capture_record_stop", {}),
      clipNotification: (n: ClipNotification) => capture.onClipNotification(n),
    };
  }
  return capture;
}
