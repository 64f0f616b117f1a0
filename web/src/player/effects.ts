// The player's effect modules, one per kind of selection: each sets the element up while
// its kind is selected and undoes that when the selection changes.
import { createEffect, onCleanup, untrack, type Accessor } from "solid-js";
import type Hls from "hls.js";
import { logger } from "../log";
import type { Clip, PlaylistSource, Source, SourceState } from "../storage/types";
import { loadHLS } from "./hls";
import type { Player } from "./player";
import { fileUrl, transcodeUrl, type ServerAccess } from "./urls";

const log = logger("player");

export interface PlayerEffectsDeps {
  player: Pick<Player, "video">;
  selected: Accessor<Source | undefined>;
  sourceStates: Readonly<Record<string, SourceState>>;
  replaceSourceState(id: string, state: SourceState): void;
  serverAccess: () => Promise<ServerAccess>;
  resolveTwitchLive(channelName: string): Promise<PlaylistSource[]>;
  resolveTwitchVod(vodId: string): Promise<PlaylistSource[]>;
  getClip(id: string): Promise<Clip | undefined>;
}

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// Lets go of an engine: detach from the element, then destroy.
function dropEngine(hls: Hls | undefined): void {
  if (!hls) return;
  hls.detachMedia();
  hls.destroy();
}

// Empties the element so that it lets go of what it played.
function unload(video: HTMLVideoElement): void {
  video.pause();
  video.removeAttribute("src");
  video.load();
}

// Runs `setup` while the selection is of kind `kind` (re-run when `key` changes), with a
// flag that turns true once the setup has been undone.
function whileSelected<K extends Source["type"]>(
  deps: PlayerEffectsDeps,
  kind: K,
  key: (source: Extract<Source, { type: K }>) => unknown[],
  setup: (video: HTMLVideoElement, source: Extract<Source, { type: K }>, undone: () => boolean) => void,
): void {
  createEffect(() => {
    const video = deps.player.video();
    const source = deps.selected();
    if (!video || source?.type !== kind) return;
    const s = source as Extract<Source, { type: K }>;
    key(s);
    let undone = false;
    onCleanup(() => (undone = true));
    untrack(() => setup(video, s, () => undone));
  });
}

// A local file, straight from the file route or through the live transcoder. Switching the
// source's transcode flag re-runs this with the new mode.
export function onFile(deps: PlayerEffectsDeps): void {
  whileSelected(
    deps,
    "file",
    (s) => [s.id, s.path, s.transcode],
    (video, source, undone) => {
      const { path, transcode } = source;
      video.controls = true;
      video.autoplay = false;
      video.muted = true;
      if (transcode) {
        let hls: Hls | undefined;
        deps
          .serverAccess()
          .then((access) => loadHLS(transcodeUrl(access, path), video, { proxy: false }, deps))
          .then(
            (made) => {
              if (undone()) dropEngine(made);
              else hls = made;
            },
            (err: unknown) => log.error(`cannot transcode ${path}:`, errorMessage(err)),
          );
        onCleanup(() => {
          dropEngine(hls);
          // Where the element played the playlist itself there is no engine to drop.
          if (!hls) unload(video);
        });
      } else {
        deps.serverAccess().then(
          (access) => {
            if (!undone()) video.src = fileUrl(access, path);
          },
          (err: unknown) => log.error(`cannot play ${path}:`, errorMessage(err)),
        );
        onCleanup(() => unload(video));
      }
    },
  );
}

// A Twitch channel or VOD through the relay. Internet sources are not played.
export function onHLS(deps: PlayerEffectsDeps): void {
  whileSelected(
    deps,
    "hls",
    (s) => [s.id, s.origin],
    (video, source, undone) => {
      let hls: Hls | undefined;
      let onMetadata: (() => void) | undefined;
      onCleanup(() => {
        if (onMetadata) video.removeEventListener("loadedmetadata", onMetadata);
        video.srcObject = null;
        if (hls) {
          dropEngine(hls);
          log.info("detached & destroyed");
        }
      });
      const keep = (made: Hls | undefined) => {
        if (undone()) dropEngine(made);
        else hls = made;
      };

      if (source.origin === "twitch-stream") {
        const channel = source.channelName ?? "";
        void (async () => {
          const playlists = await deps.resolveTwitchLive(channel);
          const url = playlists[0]?.url;
          if (undone() || !url) return;
          keep(await loadHLS(url, video, { proxy: true }, deps));
          if (undone()) return;
          deps.replaceSourceState(source.id, { playlistSources: playlists, online: true });
          video.controls = false;
          video.muted = false;
          video.volume = 0.5;
          onMetadata = () => {
            log.info(`${url} loaded.`);
            // Start at the live edge.
            video.currentTime = Math.max(0, video.duration - 1);
            video.play().catch((err: unknown) => log.warn("cannot start the stream:", errorMessage(err)));
          };
          video.addEventListener("loadedmetadata", onMetadata, { once: true });
        })().catch((err: unknown) => log.error(`cannot play ${channel}:`, errorMessage(err)));
      } else if (source.origin === "twitch-vod") {
        const vodId = source.vodId ?? "";
        void (async () => {
          const playlists = await deps.resolveTwitchVod(vodId);
          const url = playlists[0]?.url;
          if (undone() || !url) return;
          keep(await loadHLS(url, video, { proxy: true }, deps));
          if (undone()) return;
          deps.replaceSourceState(source.id, { playlistSources: playlists });
          video.autoplay = true;
          video.controls = true;
          video.muted = true;
        })().catch((err: unknown) => log.error(`cannot play VOD ${vodId}:`, errorMessage(err)));
      }
    },
  );
}

// A screen capture's live stream.
export function onScreenCapture(deps: PlayerEffectsDeps): void {
  createEffect(() => {
    const video = deps.player.video();
    const source = deps.selected();
    if (!video || source?.type !== "screen-capture") return;
    const stream = deps.sourceStates[source.id]?.stream;
    video.srcObject = stream ?? null;
    video.controls = false;
    video.muted = true;
    // A file shown before may have turned autoplay off; a live picture must run.
    video.autoplay = true;
    onCleanup(() => (video.srcObject = null));
  });
}

// A replay-buffer clip from the database, played from its bytes.
export function onClipBlob(deps: PlayerEffectsDeps): void {
  whileSelected(
    deps,
    "clip",
    (s) => [s.id, s.clipId],
    (video, source, undone) => {
      let address: string | undefined;
      onCleanup(() => {
        if (!address) return;
        URL.revokeObjectURL(address);
        unload(video);
      });
      void (async () => {
        const clip = await deps.getClip(source.clipId);
        if (!clip) throw new Error(`no clip in db with id ${source.clipId}`);
        if (clip.type === "vod") return;
        if (!clip.data) throw new Error("no data");
        if (undone()) return;
        address = URL.createObjectURL(new Blob([clip.data as BlobPart], { type: clip.mimeType ?? "video/webm" }));
        video.src = address;
        video.controls = true;
        video.autoplay = true;
        video.muted = false;
        await video.play();
      })().catch((err: unknown) => log.error(errorMessage(err)));
    },
  );
}

export const PLAYER_EFFECTS = { onFile, onHLS, onScreenCapture, onClipBlob } as const;
