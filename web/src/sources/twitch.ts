// Twitch playlists of a live channel or a VOD, through the shell's HTTP client: a
// playback token from the GraphQL service, then the master playlist it signs.
import type { HttpResponse } from "../bridge";
import { logger } from "../log";
import type { PlaylistSource } from "../storage/types";

const log = logger("twitch-m3u8");

export interface TwitchConfig {
  // The web site's host name, as it appears in addresses users paste.
  webDomain: string;
  // The GraphQL service ("/gql" is appended).
  gqlBase: string;
  // The playlist service ("/vod/..." and "/api/channel/hls/..." are appended).
  playlistBase: string;
  // The web player's public client identifier.
  clientId: string;
}

export const TWITCH_DEFAULTS: TwitchConfig = {
  webDomain: "twitch.tv",
  gqlBase: "https://gql.twitch.tv",
  playlistBase: "https://usher.ttvnw.net",
  clientId: "kimne78kx3ncx6brgo4mv6wki5h1ko",
};

const PERSISTED_QUERY_HASH = "0828119ded1c13477966434e15800ff57ddacf13ba1911c129dc2200705b0712";

export type HttpFetch = (request: { url: string; method?: string; headers?: Record<string, string>; body?: string }) => Promise<HttpResponse>;

// Reads the master playlist: two header lines, then triples of media line, stream
// information and address.
export function parsePlaylist(text: string): PlaylistSource[] {
  const lines = text.split("\n");
  const entries: PlaylistSource[] = [];
  for (let i = 4; i < lines.length; i += 3) {
    const media = lines[i - 2]!;
    const info = lines[i - 1]!;
    const name = media.indexOf('NAME="');
    const quality = name < 0 ? "" : media.slice(name + 6, media.indexOf('"', name + 6) < 0 ? undefined : media.indexOf('"', name + 6));
    let resolution: string | undefined;
    if (info.includes("RESOLUTION")) {
      const rest = info.slice(info.indexOf("RESOLUTION=") + "RESOLUTION=".length);
      const comma = rest.indexOf(",");
      resolution = comma < 0 ? rest : rest.slice(0, comma);
    }
    entries.push({ quality, resolution: resolution as string, url: lines[i]! });
  }
  log.info("parsed playlist");
  return entries;
}

export interface Twitch {
  readonly config: TwitchConfig;
  resolveTwitchLive(channelName: string): Promise<PlaylistSource[]>;
  resolveTwitchVod(vodId: string): Promise<PlaylistSource[]>;
}

export function createTwitch(deps: { fetch: HttpFetch; config?: Partial<TwitchConfig> }): Twitch {
  const config = { ...TWITCH_DEFAULTS, ...deps.config };

  async function token(isVod: boolean, id: string): Promise<{ value: string; signature: string }> {
    const body = {
      operationName: "PlaybackAccessToken",
      extensions: { persistedQuery: { version: 1, sha256Hash: PERSISTED_QUERY_HASH } },
      variables: { isLive: !isVod, login: isVod ? "" : id, isVod, vodID: isVod ? id : "", playerType: "embed" },
    };
    const res = await deps.fetch({
      url: `${config.gqlBase}/gql`,
      method: "POST",
      headers: { "Client-id": config.clientId, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (res.status !== 200) throw new Error(res.body);
    const data = (JSON.parse(res.body) as { data?: Record<string, { value: string; signature: string } | null> }).data;
    const t = data?.[isVod ? "videoPlaybackAccessToken" : "streamPlaybackAccessToken"];
    if (!t) throw new Error(isVod ? `No playback token for VOD ${id}` : `No playback token for channel ${id}`);
    return t;
  }

  async function playlist(isVod: boolean, id: string): Promise<PlaylistSource[]> {
    const t = await token(isVod, id);
    const path = `${isVod ? "vod" : "api/channel/hls"}/${id}.m3u8`;
    const query = `client_id=${config.clientId}&token=${t.value}&sig=${t.signature}&allow_source=true&allow_audio_only=true`;
    const res = await deps.fetch({ url: `${config.playlistBase}/${path}?${query}` });
    if (res.status === 404) throw new Error("Transcode does not exist - the stream is probably offline");
    if (res.status !== 200) throw new Error(`Twitch returned status code ${res.status}`);
    log.info(`got playlist for ${id}`);
    return parsePlaylist(res.body);
  }

  return {
    config,
    resolveTwitchLive: (channelName) => playlist(false, channelName),
    resolveTwitchVod: (vodId) => playlist(true, vodId),
  };
}
