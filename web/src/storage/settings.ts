// User settings in the page's key-value store, one reactive value per key. Each value is
// kept as JSON text; a missing key or text that does not parse reads as the default.
import { createSignal, type Accessor } from "solid-js";
import { logger } from "../log";

const log = logger("settings");

export interface Settings {
  selectedConfigId: string | undefined;
  selectedTriggerId: string | undefined;
  graphMode: "clips-timeline" | "stats-graph";
  replayBufferDuration: number;
  saveMode: "separate-clips" | "single-montage" | "shorts" | "single-clip";
  combineClips: boolean;
  combineWindow: number;
  folder: string;
  autoExport: boolean;
  language: string;
  numTesseractWorkers: number;
  gpuImageProcessing: boolean;
  samplesPerSecond: number;
  changelogPreference: "once" | "always" | "never";
  lastChangelogShown: string;
  addFromUrl: string;
  // What the automatic export writes: the clips (as the export panel's mode says) or a
  // timeline in one of the editors' formats.
  autoExportKind: "clips" | "otio" | "fcpxml" | "edl";
  fastScan: boolean;
  // Text triggers whose plain reading does not match try more (native engine).
  robustReading: boolean;
  // Frames per second of the program's own screen capture.
  captureFrameRate: 30 | 60;
  // Vertical shorts: the picture cropped to fill the frame, or all of it over a blurred copy.
  shortsFraming: "fill" | "fit";
  // Vertical shorts: the caption in the top third.
  shortsCaption: "none" | "trigger" | "text";
  // The live capture's triggers run in the page's trigger worker on the live picture
  // instead of on the native engine over the capture's own frames (a fallback; no control
  // shows it).
  liveDetectionInPage: boolean;
  // Where the screen capture's frames come from: "auto" films X11 where there is X11 and
  // asks the desktop portal on Wayland; "portal" asks the portal wherever one offers it.
  captureSource: "auto" | "portal";
  // What the portal shares: a whole monitor or one window.
  captureShare: "monitor" | "window";
}

export type SettingKey = keyof Settings;

export const SETTING_DEFAULTS: Settings = {
  selectedConfigId: undefined,
  selectedTriggerId: undefined,
  graphMode: "clips-timeline",
  replayBufferDuration: 15,
  saveMode: "separate-clips",
  combineClips: true,
  combineWindow: 5,
  folder: "",
  autoExport: false,
  language: "eng",
  numTesseractWorkers: 3,
  gpuImageProcessing: false,
  samplesPerSecond: 2,
  changelogPreference: "once",
  lastChangelogShown: "0.0.0",
  addFromUrl: "",
  autoExportKind: "clips",
  fastScan: true,
  robustReading: false,
  captureFrameRate: 30,
  shortsFraming: "fill",
  shortsCaption: "none",
  liveDetectionInPage: false,
  captureSource: "auto",
  captureShare: "monitor",
};

export interface SettingsStore {
  get<K extends SettingKey>(key: K): Settings[K];
  accessor<K extends SettingKey>(key: K): Accessor<Settings[K]>;
  // Stores `value` as JSON; null or undefined removes the key (its default applies).
  set<K extends SettingKey>(key: K, value: Settings[K] | null | undefined): void;
  // Erases every key of the store; every value reads as its default again.
  clearAll(): void;
}

function read<K extends SettingKey>(storage: Storage, key: K): Settings[K] {
  const text = storage.getItem(key);
  if (text === null) return SETTING_DEFAULTS[key];
  try {
    return JSON.parse(text) as Settings[K];
  } catch (err) {
    log.error(`could not parse setting "${key}"`, err);
    return SETTING_DEFAULTS[key];
  }
}

export function createSettings(storage: Storage): SettingsStore {
  const signals = new Map<SettingKey, ReturnType<typeof createSignal<unknown>>>();
  for (const key of Object.keys(SETTING_DEFAULTS) as SettingKey[]) {
    signals.set(key, createSignal<unknown>(read(storage, key), { equals: false }));
  }
  const signal = (key: SettingKey) => signals.get(key)!;
  return {
    get: (key) => signal(key)[0]() as never,
    accessor: (key) => signal(key)[0] as never,
    set(key, value) {
      if (value === null || value === undefined) {
        storage.removeItem(key);
        signal(key)[1](() => SETTING_DEFAULTS[key]);
      } else {
        storage.setItem(key, JSON.stringify(value));
        signal(key)[1](() => value);
      }
    },
    clearAll() {
      storage.clear();
      for (const [key, [, set]] of signals) set(() => SETTING_DEFAULTS[key]);
    },
  };
}
