// Texts of the status line and the input rows, and the next-step hint.
import type { Source, SourceState } from "../storage/types";
import { displayPath } from "../bridge/paths";

export type JobState = { status: "ready" } | { status: "started"; curInputIndex: number } | { status: "stopped" } | { status: "done" };
export type RunStatus = JobState["status"];

export type NextStep = "add-videos" | "find-clips" | "save-clips" | undefined;

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// The status line's text. `progress` is the current input's (0 when there is none),
// `clips` the number of "vod" clips of the selected source.
export function statusText(o: { selected: boolean; status: RunStatus; progress: number; speed: number; clips: number }): string {
  if (!o.selected) return "No input selected";
  const p = o.progress;
  let text: string;
  if (o.status === "stopped") text = "Stopped, ";
  else if (p === 0) text = "Pending. ";
  else if (p === 100) text = "Done, ";
  else text = `Processing @ ${o.speed.toFixed(1)}x speed, `;
  if (p !== 0 && p !== 100) text += `${Math.round(p)}% done. `;
  if (p !== 0 || o.status === "stopped") text += `${plural(o.clips, "clip")} found.`;
  return text;
}

// The status of a file row: "Error", "Pending", "Stopped n%", "Processing n%" or "Done",
// then ", n clips" once the file has clips or is done.
export function fileStatus(o: { error: boolean; progress: number | undefined; status: RunStatus; clips: number }): string {
  const p = o.progress ?? 0;
  let text: string;
  if (o.error) text = "Error";
  else if (p === 0) text = "Pending";
  else if (p > 0 && p < 100) text = `${o.status === "stopped" ? "Stopped" : "Processing"} ${Math.round(p)}%`;
  else text = "Done";
  if (o.clips > 0 || p === 100) text += `, ${o.clips === 0 ? "no" : o.clips} clip${o.clips === 1 ? "" : "s"}`;
  return text;
}

export interface RowView {
  label: string;
  status: string;
  error: boolean;
}

// The file name, shown readably even when it is no UTF-8 (bridge/paths.ts).
const lastSegment = (path: string) => displayPath(path.split(/[\\/]/).pop() ?? path);

// Label, status and error mark of one input row. `processing` is true while the source
// is the input being processed; `failed` while its last job failed.
export function rowView(
  source: Source,
  state: SourceState | undefined,
  o: { status: RunStatus; processing: boolean; clips: number; failed: boolean },
): RowView {
  switch (source.type) {
    case "file":
      return {
        label: lastSegment(source.path),
        status: fileStatus({ error: Boolean(state?.error) || o.failed, progress: state?.progress, status: o.status, clips: o.clips }),
        error: o.failed,
      };
    case "hls":
      if (source.origin === "twitch-stream") {
        const online = Boolean(state?.online);
        return { label: source.channelName ?? source.sourceUrl, status: online ? "Online" : "Offline", error: !online };
      }
      if (source.origin === "twitch-vod") {
        const status = o.processing ? `Processing, ${Math.round(state?.progress ?? 0)}% done` : o.failed ? "Error" : "Pending";
        return { label: `Twitch VOD ${source.vodId}`, status, error: o.failed };
      }
      return { label: source.sourceUrl, status: o.failed ? "Error" : "Pending", error: o.failed };
    case "screen-capture": {
      const surface = source.videoSettings?.displaySurface;
      let label: string;
      if (surface === undefined || surface === "monitor") label = "Screen capture";
      else if (surface === "browser") label = "Browser capture";
      else if (surface === "window") label = "Window capture";
      else throw new Error(`Unhandled case: ${surface}`);
      const stream = state?.stream;
      // The program's own capture has no sound.
      const capturing = stream !== undefined || state?.nativeCapture !== undefined;
      const status = stream ? (stream.getAudioTracks().length > 0 ? "Capturing with audio" : "Capturing, no audio") : capturing ? "Capturing, no audio" : "Expired";
      return { label, status, error: !capturing };
    }
    case "clip":
      throw new Error("Clip is not a valid input source");
  }
}

export function nextStepHint(sources: readonly Source[], status: RunStatus): NextStep {
  if (!sources.some((s) => s.type === "file")) return "add-videos";
  if (status === "ready") return "find-clips";
  if (status === "done" || status === "stopped") return "save-clips";
  return undefined;
}
