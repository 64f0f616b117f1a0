// The only place that builds URLs of the local media server: the file route, the
// transcoder's playlist route and the relay. The page learns the server's port and the
// run's access token once from the shell and keeps them for the life of the page.
import { invoke as shellInvoke } from "../bridge";
import { pathBytes } from "../bridge/paths";

// What the page needs to reach the local server.
export interface ServerAccess {
  port: number;
  token: string;
}

// The relay takes the run's token in this header, so the token never travels in a URL
// that the server could hand on to a remote host.
export const TOKEN_HEADER = "X-Zelvane-Token";

// The server listens on the loopback address only.
const HOST = "127.0.0.1";

function origin(access: ServerAccess): string {
  return `http://${HOST}:${access.port}`;
}

// The characters encodeURIComponent leaves as they are.
const KEPT = /^[A-Za-z0-9\-_.!~*'()]$/;

// Each byte of the file name the segment stands for (pathBytes: a byte that is no UTF-8
// is itself, never the UTF-8 of its stand-in) as encodeURIComponent would write it.
function percentEncodeBytes(segment: string): string {
  let out = "";
  for (const byte of pathBytes(segment)) {
    const c = String.fromCharCode(byte);
    out += byte < 0x80 && KEPT.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return out;
}

// One path segment as the server must receive it. The server percent-decodes a request's
// path twice (once as a whole, once more after the leading "/") into bytes, so each
// segment is percent-encoded byte by byte and then every "%" of that is encoded once more:
// "a#1.mp4" travels as "a%25231.mp4" and comes back as "a#1.mp4"; a literal "%41" stays
// "%41"; Latin-1 "caf\udce9.mp4" travels as "caf%25E9.mp4" and comes back as the byte E9.
// Dot segments are written as escapes so that no URL parser folds "/../" away on the way.
function encodeSegment(segment: string): string {
  const once = /^\.+$/.test(segment) ? segment.replace(/\./g, "%2E") : percentEncodeBytes(segment);
  return once.replace(/%/g, "%25");
}

// A file path as the path part of a server URL: "/home/u/a b.mp4" -> "/home/u/a%2520b.mp4".
// Separators stay, so an absolute path keeps its leading "/" (".../file//home/...").
export function encodeServerPath(path: string): string {
  return path.split("/").map(encodeSegment).join("/");
}

// The file route of `path`: byte ranges of the file itself.
export function fileUrl(access: ServerAccess, path: string): string {
  return `${origin(access)}/file/${encodeServerPath(path)}?access_token=${encodeURIComponent(access.token)}`;
}

// The transcoder's playlist route of `path`: the file as an HLS stream made on the fly.
export function transcodeUrl(access: ServerAccess, path: string): string {
  return `${origin(access)}/m3u8/${encodeServerPath(path)}?access_token=${encodeURIComponent(access.token)}`;
}

// The relay's URL for the remote `url`. The server decodes the relay's path once to get
// the remote URL back, so the whole URL (its query too) is encoded once. The token does
// not go into the URL: send `relayHeaders(access)` with the request.
export function proxyUrl(access: ServerAccess, url: string): string {
  return `${origin(access)}/proxy/${encodeURIComponent(url)}`;
}

export function relayHeaders(access: ServerAccess): Record<string, string> {
  return { [TOKEN_HEADER]: access.token };
}

type Invoke = typeof shellInvoke;

// Asks the shell for the port and the token once; later calls share the answer. A failed
// answer is not kept, so the next call asks again.
export function createServerAccess(invoke: Invoke = shellInvoke): () => Promise<ServerAccess> {
  let pending: Promise<ServerAccess> | undefined;
  return () => {
    pending ??= Promise.all([invoke("get_port", {}), invoke("get_access_token", {})]).then(
      ([port, token]) => ({ port, token }),
      (err: unknown) => {
        pending = undefined;
        throw err;
      },
    );
    return pending;
  };
}

export const serverAccess = createServerAccess();

// The file route of `path` for the page's own server.
export async function fileSrc(path: string): Promise<string> {
  return fileUrl(await serverAccess(), path);
}

// The transcoder playlist URL of `path` for the page's own server.
export async function transcodeFileSrc(path: string): Promise<string> {
  return transcodeUrl(await serverAccess(), path);
}

// Fetches `url` through the relay with the token header; for page code that reads remote
// resources itself.
export async function relayFetch(url: string, init: RequestInit = {}): Promise<Response> {
  const access = await serverAccess();
  const headers = new Headers(init.headers);
  for (const [k, v] of Object.entries(relayHeaders(access))) headers.set(k, v);
  return fetch(proxyUrl(access, url), { ...init, headers });
}
