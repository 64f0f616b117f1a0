// The page's one selection, input list, Twitch client and run, made over the page's own
// stores and bridge. Components and effect modules get them from here.
import { createRoot } from "solid-js";
import { insideShell, invoke } from "../bridge";
import { notices } from "../frame/notices";
import { loadedConfig } from "../library/library";
import { clearClips, putClip } from "../storage/clips";
import { liveLists } from "../storage/live";
import { settings } from "../storage/settings";
import { addSource, clearSources, mergeSourceState, removeSource, sourceStates, updateSource } from "../storage/sources";
import { createSelection, type Selection } from "../sources/selection";
import { createSources, type Sources } from "../sources/sources";
import { createTwitch, type Twitch, type TwitchConfig } from "../sources/twitch";
import { createRun, type Run } from "./run";

export interface RunServices {
  selection: Selection;
  sources: Sources;
  twitch: Twitch;
  run: Run;
}

// The dialog modules render, so they are loaded on first use (effect modules importing
// this file stay free of rendering code).
const confirm = async (o: Parameters<typeof import("../frame/dialogs").confirm>[0]) => (await import("../frame/dialogs")).confirm(o);
const showDesktopOnly = () => void import("../frame/DesktopOnly").then((m) => m.showDesktopOnlyDialog());

// Overrides of the Twitch services (host names, client identifier) for tests: a JSON
// object stored under this key of the page's key-value store.
export const TWITCH_OVERRIDE_KEY = "zelvane.twitch";

function twitchOverrides(): Partial<TwitchConfig> {
  try {
    return JSON.parse(globalThis.localStorage?.getItem(TWITCH_OVERRIDE_KEY) ?? "{}") as Partial<TwitchConfig>;
  } catch {
    return {};
  }
}

let services: RunServices | undefined;

export function runServices(): RunServices {
  services ??= createRoot(() => {
    const lists = liveLists();
    const selection = createSelection({ lists });
    const twitch = createTwitch({
      fetch: (request) => invoke("shell.http.fetch", request),
      config: twitchOverrides(),
    });
    const media = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
    const sources = createSources({
      store: { states: sourceStates, mergeState: mergeSourceState, add: addSource, remove: removeSource, clear: clearSources, update: updateSource },
      selection,
      twitch,
      invoke,
      notices,
      confirm,
      getDisplayMedia: media?.getDisplayMedia ? (c) => media.getDisplayMedia(c) : undefined,
    });
    const run = createRun({
      invoke,
      insideShell,
      settings: settings(),
      lists,
      sourceStates,
      mergeSourceState,
      clips: { put: putClip, clear: clearClips },
      loadedConfig,
      selection,
      notices,
      confirm,
      showDesktopOnly,
      video: () => document.querySelector<HTMLVideoElement>(".player video") ?? undefined,
      exists: (path) => invoke("shell.fs.exists", { path }),
    });
    return { selection, sources, twitch, run };
  });
  return services;
}
