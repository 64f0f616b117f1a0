// Where the player's factories meet the page's stores. The page makes one of these for
// its life.
import { createRoot, createSignal, type Accessor } from "solid-js";
import { invoke } from "../bridge";
import { db } from "../storage/db";
import { liveLists } from "../storage/live";
import { mergeSourceState, removeSource, replaceSourceState, sourceStates, updateSource } from "../storage/sources";
import type { PlaylistSource, Source } from "../storage/types";
import type { EffectModule } from "../frame/EffectsRoot";
import { PLAYER_EFFECTS, type PlayerEffectsDeps } from "./effects";
import { createPlayer, type Player } from "./player";
import { createTranscoding, type Transcoding } from "./transcoding";
import { serverAccess } from "./urls";

export interface PlayerServices {
  player: Player;
  transcoding: Transcoding;
  selected: Accessor<Source | undefined>;
  effects: PlayerEffectsDeps;
}

// Stand-in selection until the input list's own selection is wired: the chosen source,
// else the first in the list.
function localSelection(): { selected: Accessor<Source | undefined>; select(s: Source | undefined): void } {
  const [chosen, setChosen] = createSignal<Source | undefined>();
  const selected = () => {
    const items = liveLists().sources.items;
    const c = chosen();
    return (c && (items.find((s) => s.id === c.id) ?? (c.type === "clip" ? c : undefined))) ?? items[0];
  };
  return { selected, select: setChosen };
}

const noTwitch = (): Promise<PlaylistSource[]> => Promise.reject(new Error("Twitch playlists cannot be resolved here yet"));

let services: PlayerServices | undefined;

export function playerServices(): PlayerServices {
  services ??= createRoot(() => {
    const selection = localSelection();
    const player = createPlayer({ selected: selection.selected, sourceStates, mergeSourceState, invoke });
    const transcoding = createTranscoding({ selected: selection.selected, updateSource });
    const effects: PlayerEffectsDeps = {
      player,
      selected: selection.selected,
      sourceStates,
      replaceSourceState,
      serverAccess,
      resolveTwitchLive: noTwitch,
      resolveTwitchVod: noTwitch,
      getClip: (id) => db.clips.get(id),
    };
    // A handle for looking at the player from outside the page's code (the end-to-end
    // tests, a developer's console).
    (globalThis as { zelvanePlayer?: unknown }).zelvanePlayer = {
      select: (pathOrId: string | undefined) =>
        selection.select(liveLists().sources.items.find((s) => s.id === pathOrId || (s.type === "file" && s.path === pathOrId))),
      state: () => {
        const s = selection.selected();
        const v = player.video();
        return {
          selected: s ? { ...s } : null,
          sourceState: s ? { ...sourceStates[s.id], stream: undefined } : null,
          currentTime: player.currentTime(),
          paused: player.paused(),
          readyState: player.readyState(),
          aspectRatio: player.aspectRatio(),
          frameOrigin: player.frames.origin() ?? null,
          src: v?.currentSrc ?? null,
          hidden: v?.classList.contains("hidden") ?? null,
        };
      },
      readFrame: async () => {
        const f = await player.frames.read();
        f.bitmap.close();
        return { width: f.width, height: f.height, time: f.time };
      },
    };
    return { player, transcoding, selected: selection.selected, effects };
  });
  return services;
}

export const PLAYER_EFFECT_MODULES: EffectModule[] = Object.entries(PLAYER_EFFECTS).map(([name, start]) => ({
  name,
  start: () => start(playerServices().effects),
}));

export const removePlayerSource = removeSource;

export function openLink(url: string): Promise<void> {
  return invoke("shell.opener.open", { target: url }).then(() => undefined);
}
