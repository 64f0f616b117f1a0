// What the clips panel and the export need from the rest of the page, typed narrowly, and
// the one place where they are wired together.
import { createSignal, type Accessor } from "solid-js";
import { insideShell, invoke } from "../bridge";
import { loadedConfig } from "../library/library";
import { logger } from "../log";
import { liveLists } from "../storage/live";
import { settings } from "../storage/settings";
import { sourceStates } from "../storage/sources";
import type { Clip, Source, SourceState } from "../storage/types";
import { createExport, downloadBlob, type Exporter } from "./export";
import type { RunStatus } from "./unattended";

// The selected source (the input shown in the player).
export interface SelectionDeps {
  selected: Accessor<Source | undefined>;
  select(s: Source | undefined): void;
  applyDefault(): void;
}

// The video player.
export interface PlayerDeps {
  video: Accessor<HTMLVideoElement | undefined>;
  currentTime: Accessor<number>;
  paused: Accessor<boolean>;
}

// The detection run: the hand-made clip, the next-step hint, and for unattended runs its
// state and "Find Clips".
export interface RunDeps {
  addManualClip(): Promise<void> | void;
  nextStepHint: Accessor<"add-videos" | "find-clips" | "save-clips" | undefined>;
  jobState?: Accessor<RunStatus>;
  findClips?(): Promise<void>;
}

export interface ClipsServices {
  exporter: Exporter;
  clips: () => readonly Clip[];
  sourceState: (id: string) => SourceState | undefined;
  selection: SelectionDeps;
  player: PlayerDeps;
  run: RunDeps | undefined;
}

// Stand-ins until the selection and the player are provided: nothing selected, no video.
function standInSelection(): SelectionDeps {
  const [selected, select] = createSignal<Source | undefined>();
  return { selected, select: (s) => void select(() => s), applyDefault: () => void select(undefined) };
}
const noPlayer: PlayerDeps = { video: () => undefined, currentTime: () => 0, paused: () => true };

let services: ClipsServices | undefined;

export function provideClipsDeps(deps: { selection?: SelectionDeps; player?: PlayerDeps; run?: RunDeps }): void {
  const s = clipsServices();
  services = { ...s, ...deps, selection: deps.selection ?? s.selection, player: deps.player ?? s.player };
}

// The page's clips services, made on first use.
export function clipsServices(): ClipsServices {
  if (services) return services;
  const clips = () => liveLists().clips.items;
  const sourceState = (id: string) => sourceStates[id];
  const exporter = createExport({
    invoke,
    clips,
    setting: (key) => settings().get(key),
    sourceState,
    insideShell,
    // Loaded on use: the dialog module renders, and this one is also started outside a page.
    showDesktopOnly: () => void import("../frame/DesktopOnly").then((m) => m.showDesktopOnlyDialog()),
    download: downloadBlob,
    secondsBefore: (id) => (id === "manual" ? 5 : loadedConfig()?.triggers.find((t) => t.id === id)?.secondsBefore),
    log: logger("export"),
    saveLog: logger("save-clip"),
  });
  services = { exporter, clips, sourceState, selection: standInSelection(), player: noPlayer, run: undefined };
  return services;
}
