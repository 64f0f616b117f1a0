// The player's factories put together over the page's stores, for the app services.
import { createRoot, createSignal, type Accessor } from "solid-js";
import type { Bridge } from "../bridge";
import type { ZelvaneDb } from "../storage/db";
import type { LiveLists } from "../storage/live";
import type { SourceStore } from "../storage/sources";
import type { PlaylistSource, Source } from "../storage/types";
import { PLAYER_EFFECTS, type PlayerEffectsDeps } from "./effects";
import { loadHLS } from "./hls";
import { createPlayer, type Player } from "./player";
import { createTranscoding, type Transcoding } from "./transcoding";
import { createServerAccess, transcodeUrl, type ServerAccess } from "./urls";

export interface PlayerServices {
  player: Player;
  transcoding: Transcoding;
  // The port and token of the local server, asked once.
  serverAccess: () => Promise<ServerAccess>;
  // What the effect modules need.
  effects: PlayerEffectsDeps;
}

export interface PlayerServicesDeps {
  bridge: Bridge;
  db: ZelvaneDb;
  lists: LiveLists;
  sources: SourceStore;
  // The selected item; until the input list's selection is given, a stand-in follows
  // `select()` of the handle below, else the first source.
  selected?: Accessor<Source | undefined>;
  // Chooses the selected item (the input list's own selection, when it is given).
  select?: (s: Source | undefined) => void;
  resolveTwitchLive?: (channelName: string) => Promise<PlaylistSource[]>;
  resolveTwitchVod?: (vodId: string) => Promise<PlaylistSource[]>;
}

const noTwitch = (): Promise<PlaylistSource[]> => Promise.reject(new Error("Twitch playlists cannot be resolved here yet"));

export function createPlayerServices(deps: PlayerServicesDeps): PlayerServices {
  const [chosen, setChosen] = createSignal<Source | undefined>();
  const selected =
    deps.selected ??
    (() => {
      const items = deps.lists.sources.items;
      const c = chosen();
      return (c && items.find((s) => s.id === c.id)) ?? items[0];
    });

  // The player lives as long as the page.
  const player = createRoot(() =>
    createPlayer({
      selected,
      sourceStates: deps.sources.states,
      mergeSourceState: deps.sources.mergeState,
      invoke: deps.bridge.invoke,
    }),
  );
  const transcoding = createTranscoding({ selected, updateSource: deps.sources.update });
  const serverAccess = createServerAccess(deps.bridge.invoke);
  const effects: PlayerEffectsDeps = {
    player,
    selected,
    sourceStates: deps.sources.states,
    replaceSourceState: deps.sources.replaceState,
    serverAccess,
    resolveTwitchLive: deps.resolveTwitchLive ?? noTwitch,
    resolveTwitchVod: deps.resolveTwitchVod ?? noTwitch,
    getClip: (id) => deps.db.clips.get(id),
  };

  // A handle for looking at the player from outside the page's code (the end-to-end
  // tests, a developer's console): its state, a frame, and choosing a source by id or path
  // (through the input list's selection when there is one, else the stand-in).
  if (typeof window !== "undefined") {
    (window as { zelvanePlayer?: unknown }).zelvanePlayer = {
      select: (pathOrId: string) =>
        (deps.select ?? setChosen)(
          deps.lists.sources.items.find((s) => s.id === pathOrId || (s.type === "file" && s.path === pathOrId)),
        ),
      state: () => {
        const s = selected();
        const v = player.video();
        return {
          selected: s ? { ...s } : null,
          sourceState: s ? { ...deps.sources.states[s.id], stream: undefined } : null,
          currentTime: player.currentTime(),
          paused: player.paused(),
          readyState: player.readyState(),
          aspectRatio: player.aspectRatio(),
          frameOrigin: player.frames.origin() ?? null,
          src: v?.currentSrc ?? null,
          hidden: v?.classList.contains("hidden") ?? null,
        };
      },
      // Plays the transcoder's stream of `path` as a remote stream is played: through the
      // relay, request by request.
      playThroughRelay: async (path: string) => {
        const v = player.video();
        if (!v) throw new Error("no video element");
        const url = transcodeUrl(await serverAccess(), path);
        const hls = await loadHLS(url, v, { proxy: true }, { serverAccess });
        return hls ? "engine" : "native";
      },
      readFrame: async () => {
        const f = await player.frames.read();
        f.bitmap.close();
        return { width: f.width, height: f.height, time: f.time };
      },
    };
  }

  return { player, transcoding, serverAccess, effects };
}

// The effect modules, started with the app's services.
export const PLAYER_EFFECT_MODULES = Object.entries(PLAYER_EFFECTS).map(([name, start]) => ({
  name,
  start: (app: { player: PlayerServices }) => start(app.player.effects),
}));
