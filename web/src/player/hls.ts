// HLS playback through hls.js (bundled with the page). Remote streams are fetched through
// the local server's relay: every playlist and segment request is opened on the relay's
// URL with the run's token in a header.
import Hls, { type HlsConfig, type Loader, type LoaderCallbacks, type LoaderConfiguration, type LoaderContext } from "hls.js";
import { logger } from "../log";
import { proxyUrl, relayHeaders, type ServerAccess } from "./urls";

const log = logger("hls");

export const HLS_MIME = "application/vnd.apple.mpegurl";

// The request an engine request for `url` becomes on the relay.
export function relayedRequest(access: ServerAccess, url: string): { url: string; headers: Record<string, string> } {
  return { url: proxyUrl(access, url), headers: relayHeaders(access) };
}

type LoaderClass = new (config: HlsConfig) => Loader<LoaderContext>;

// The engine's own loader, opening each request on the relay. The answer keeps the remote
// URL as its address, so relative playlist entries resolve against the remote playlist.
export function relayLoader(access: ServerAccess, Base: LoaderClass = Hls.DefaultConfig.loader): LoaderClass {
  return class RelayLoader extends Base {
    constructor(config: HlsConfig) {
      super({
        ...config,
        xhrSetup: (xhr: XMLHttpRequest, url: string) => {
          const request = relayedRequest(access, url);
          xhr.open("GET", request.url, true);
          for (const [name, value] of Object.entries(request.headers)) xhr.setRequestHeader(name, value);
        },
      });
    }

    override load(context: LoaderContext, config: LoaderConfiguration, callbacks: LoaderCallbacks<LoaderContext>): void {
      const remote = context.url;
      super.load(context, config, {
        ...callbacks,
        onSuccess: (response, stats, ctx, networkDetails) =>
          callbacks.onSuccess({ ...response, url: remote }, stats, ctx, networkDetails),
      });
    }
  };
}

export interface LoadHlsOptions {
  proxy: boolean;
}

export interface LoadHlsDeps {
  serverAccess: () => Promise<ServerAccess>;
}

// Plays the HLS playlist `url` in `video`. Answers the engine made, or nothing when the
// element plays HLS itself.
export async function loadHLS(
  url: string,
  video: HTMLVideoElement,
  options: LoadHlsOptions = { proxy: true },
  deps: LoadHlsDeps,
): Promise<Hls | undefined> {
  if (video.canPlayType(HLS_MIME)) {
    video.src = url;
    return undefined;
  }
  if (!Hls.isSupported()) throw new Error("HLS is not supported");
  log.info(`loading ${url}...`);
  const access = await deps.serverAccess();
  const config: Partial<HlsConfig> = options.proxy ? { loader: relayLoader(access) } : {};
  const hls = new Hls(config);
  hls.on(Hls.Events.ERROR, (_event, data) => {
    if (data.fatal) log.error(`playback failed: ${data.type} ${data.details}`, data.error?.message ?? "");
  });
  hls.loadSource(url);
  hls.attachMedia(video);
  return hls;
}
