// Names, paths and texts of the clips panel and the export.
import type { FileFilter } from "../bridge";
import type { SourceState, StoredSource } from "../storage/types";

const pad2 = (n: number) => String(n).padStart(2, "0");

// HH:MM:SS: hours and minutes truncated, seconds rounded, each at least two digits.
export function formatHms(t: number): string {
  const hours = Math.floor(t / 3600);
  const minutes = Math.floor((t % 3600) / 60);
  const seconds = Math.round(t % 60);
  return `${pad2(hours)}:${pad2(minutes)}:${pad2(seconds)}`;
}

const isUrl = (path: string) => /^[a-z][a-z0-9+.-]*:\/\//i.test(path);

// The last element of a path (for a URL: of its path, without query and fragment).
export function baseName(path: string): string {
  const plain = isUrl(path) ? path.replace(/[?#].*$/, "") : path;
  const trimmed = plain.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

// The extension of a path without its dot; "" for none (a leading dot starts no extension).
export function extName(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : "";
}

// `folder` and `name` joined by exactly one slash.
export function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

// The file (or playlist URL) a clip of `input` is cut from; undefined when there is none.
export function inputPathOf(input: StoredSource, state: SourceState | undefined): string | undefined {
  if (input.type === "file") return input.path;
  if (input.type === "hls") return state?.playlistSources?.[0]?.url;
  return undefined;
}

// Like inputPathOf, with the reason when there is no path.
export function requireInputPath(input: StoredSource, state: SourceState | undefined): string {
  if (input.type === "file") return input.path;
  if (input.type === "hls") {
    if (!state) throw new Error("no state for HLS source");
    const first = state.playlistSources?.[0];
    if (!first) throw new Error("no playlists for HLS source");
    return first.url;
  }
  throw new Error(`Unhandled case: ${input.type}`);
}

// The container a clip of this input is written in: MPEG-TS for a stream, else the input's own.
export function outputExtension(input: StoredSource, inputPath: string): string {
  return input.type === "hls" ? "ts" : extName(inputPath);
}

// "<base>-clip-<n>.<ext>", base being the input's file name without its extension.
export function separateClipName(inputPath: string, n: number, ext: string): string {
  const name = baseName(inputPath);
  const inExt = extName(inputPath);
  const base = inExt ? name.slice(0, -(inExt.length + 1)) : name;
  return `${base}-clip-${n}.${ext}`;
}

// "<base>-short-<n>.mp4": a vertical short of a clip of this input.
export function shortsClipName(inputPath: string, n: number): string {
  return separateClipName(inputPath, n, "mp4").replace(/-clip-(\d+)\.mp4$/, "-short-$1.mp4");
}

// "zelvane-montage-<date>-<time>.<ext>" in local time, e.g. zelvane-montage-2026-12-13-14-05-09.mp4.
export function montageFileName(date: Date, ext: string): string {
  const d = `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
  const t = `${pad2(date.getHours())}-${pad2(date.getMinutes())}-${pad2(date.getSeconds())}`;
  return `zelvane-montage-${d}-${t}${ext ? `.${ext}` : ""}`;
}

// "zelvane-timeline-<date>-<time>.<ext>": the montage's name with "timeline" for "montage".
export const timelineFileName = (date: Date, ext: string) => montageFileName(date, ext).replace("montage", "timeline");

// The number a separate clip's file name ends in ("<base>-clip-<n>.<ext>" -> n), which
// the next clip of an export counts on from.
export function clipNumber(path: string): number | undefined {
  const name = baseName(path);
  const ext = extName(name);
  const m = /-(\d{1,8})$/.exec(ext ? name.slice(0, -(ext.length + 1)) : name);
  return m ? Number(m[1]) : undefined;
}

export const replayClipName = (id: string, ext = "webm") => `zelvane-replay-buffer-clip-${id.slice(0, 8)}.${ext}`;

// One FFmpeg concat-demuxer line per part. Inside single quotes everything is literal, so
// a quote in a path is written as quote, backslash-quote, quote.
export function concatList(paths: readonly string[]): string {
  return paths.map((p) => `file '${p.replaceAll("'", "'\\''")}'`).join("\n");
}

const FILE_FILTERS: FileFilter[] = [
  ["MP4", "mp4"], ["TS", "ts"], ["MKV", "mkv"], ["WEBM", "webm"], ["M3U8", "m3u8"], ["FLV", "flv"],
  ["3GP", "3gp"], ["MOV", "mov"], ["AVI", "avi"], ["WMV", "wmv"],
].map(([name, ext]) => ({ name: name!, extensions: [ext!] }));

// The file filters of the save dialogs for a clip of `input`.
export function fileFilters(input: StoredSource): FileFilter[] {
  if (input.type === "hls") return [{ name: "MPEG-TS", extensions: ["ts"] }];
  return [...FILE_FILTERS, { name: "Other", extensions: ["*"] }];
}
