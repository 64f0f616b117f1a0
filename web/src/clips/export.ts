// Writing clips to disk: separate files, one montage, a single clip, or a replay-buffer
// clip's own bytes. Cutting and joining are the backend's "clip" and "concat" commands.
import { createSignal, type Accessor } from "solid-js";
import type { CommandArgs, CommandName, CommandResult } from "../bridge";
import type { Logger } from "../log";
import type { Settings } from "../storage/settings";
import type { Clip, ReplayBufferClip, SourceState, VodClip } from "../storage/types";
import { clipsToExport } from "./merge";
import {
  baseName, clipNumber, concatList, extName, fileFilters, inputPathOf, joinPath, montageFileName, outputExtension, replayClipName,
  requireInputPath, separateClipName, shortsClipName, timelineFileName,
} from "./names";

export interface ExportProgress {
  curIndex: number; // items finished
  total: number;
  curProgress: number; // the share of the current item written, 0 to 1 (shorts report it; 0 otherwise)
  done: boolean;
}

// The line above the progress bar: the item being saved, counted from 1; once all are
// done it stays on the last. With a share of the current item, its percentage.
export function progressText(p: Pick<ExportProgress, "curIndex" | "total"> & { curProgress?: number }): string {
  const part = p.curProgress && p.curIndex < p.total ? ` (${Math.floor(p.curProgress * 100)}%)` : "";
  return `Saving clip ${Math.min(p.curIndex + 1, p.total)} of ${p.total}${part}`;
}

// The caption of a short: the trigger's name, the text it read, or none.
export function shortsCaption(kind: "none" | "trigger" | "text", clip: VodClip, triggerTitle: (id: string) => string | undefined): string {
  if (kind === "trigger") return triggerTitle(clip.triggerId) ?? "";
  if (kind === "text") return clip.text ?? "";
  return "";
}

export type Invoke = <K extends CommandName>(name: K, args: CommandArgs<K>) => Promise<CommandResult<K>>;

export interface ExportDeps {
  invoke: Invoke;
  clips: () => readonly Clip[];
  setting: <K extends "saveMode" | "combineClips" | "combineWindow" | "folder" | "autoExportKind" | "shortsFraming" | "shortsCaption">(
    key: K,
  ) => Settings[K];
  sourceState: (id: string) => SourceState | undefined;
  insideShell: () => boolean;
  showDesktopOnly: () => void;
  // Hands the bytes to the page's download under `name`.
  download: (blob: Blob, name: string) => void;
  // Seconds a trigger keeps before its detection (for the timeline's markers).
  secondsBefore?: (triggerId: string) => number | undefined;
  // A trigger's name (a short's caption).
  triggerTitle?: (triggerId: string) => string | undefined;
  // Ids of "shorts" calls (one per clip).
  newId?: () => string;
  // Settles once the clip list shows every clip the run has stored (clips found just before
  // the end of a run may still be on their way); the automatic export waits for it.
  settled?: () => Promise<void>;
  log: Logger;
  saveLog: Logger; // "[save-clip]"
  now?: () => Date;
}

export interface Exporter {
  progress: Accessor<ExportProgress | undefined>;
  // The reason the last export stopped or fell short; undefined after a clean one.
  failure: Accessor<string | undefined>;
  running: Accessor<boolean>;
  exportClips(target?: string): Promise<void>;
  // Settles when the latest exportClips call has ended (at once when there was none).
  whenIdle(): Promise<void>;
  saveSeparateClips(folder?: string): Promise<void>;
  saveMontage(outputPath?: string): Promise<void>;
  // Every clip to export as a vertical short "<base>-short-<n>.mp4" in `folder` (asked for
  // when not given), framed and captioned as the settings say.
  saveShorts(folder?: string): Promise<void>;
  // Ends the running shorts export: the clip being written is dropped, no further one starts.
  cancel(): Promise<void>;
  // Whether the last export ended by cancel().
  cancelled: Accessor<boolean>;
  // The native side's "shorts-progress" event.
  onShortsProgress(payload: { exportId: string; fraction: number }): void;
  // Answers the path written (the name asked for, or the next free one when it was taken);
  // undefined when the dialog was cancelled.
  saveClip(clip: VodClip, outputPath?: string, numbered?: boolean): Promise<string | undefined>;
  downloadReplayClip(clip: ReplayBufferClip): Promise<void>;
  // Writes the clips to export as an edit decision list for video editors (the native side
  // writes it); the format follows the file's extension (.otio, .fcpxml or .edl). Answers
  // the path written.
  exportTimeline(outputPath?: string): Promise<string | undefined>;
  // The automatic export at the end of a run, into `folder`: the clips (exportClips), or
  // with the setting "autoExportKind" a timeline named zelvane-timeline-<date>-<time>.<ext>
  // inside the folder, never replacing a file.
  exportAutomatic(folder: string): Promise<void>;
  // The timeline the last automatic export wrote; undefined when it wrote none.
  lastTimeline: Accessor<string | undefined>;
}

export const TIMELINE_FILTERS = [
  { name: "OpenTimelineIO", extensions: ["otio"] },
  { name: "Final Cut Pro XML", extensions: ["fcpxml"] },
  { name: "CMX 3600 EDL", extensions: ["edl"] },
];

const TIMELINE_FORMATS = new Set(["otio", "fcpxml", "edl"]);

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function createExport(deps: ExportDeps): Exporter {
  const [progress, setProgress] = createSignal<ExportProgress | undefined>();
  const [failure, setFailure] = createSignal<string | undefined>();
  const [running, setRunning] = createSignal(false);
  const [lastTimeline, setLastTimeline] = createSignal<string | undefined>();
  const [cancelled, setCancelled] = createSignal(false);
  // The "shorts" call being made, and whether the user cancelled this export.
  let shortsId: string | undefined;
  let cancelRequested = false;
  let idCounter = 0;
  const newId = deps.newId ?? (() => `shorts-${Date.now().toString(36)}-${++idCounter}`);
  const now = deps.now ?? (() => new Date());
  const exists = (path: string) => deps.invoke("shell.fs.exists", { path });

  const toExport = () => clipsToExport(deps.clips(), deps.setting("combineClips"), deps.setting("combineWindow"));
  const advance = () => setProgress((p) => p && { ...p, curIndex: p.curIndex + 1, curProgress: 0 });

  // One export at a time; a failure is kept for the panel and rethrown to the caller.
  async function exclusive(action: () => Promise<void>): Promise<void> {
    if (running()) throw new Error("An export is already running");
    setRunning(true);
    setFailure(undefined);
    setCancelled(false);
    cancelRequested = false;
    try {
      await action();
    } catch (err) {
      setFailure(message(err));
      throw err;
    } finally {
      setRunning(false);
    }
  }

  async function requireFolder(folder: string): Promise<void> {
    if (!(await exists(folder))) throw new Error(`The export folder ${folder} does not exist`);
  }

  async function saveClip(clip: VodClip, outputPath?: string, numbered = false): Promise<string | undefined> {
    let output = outputPath || undefined;
    if (!output) {
      const folder = deps.setting("folder");
      const answer = await deps.invoke("shell.dialog.save", {
        title: "Save Zelvane Clip",
        filters: fileFilters(clip.input),
        ...(folder ? { defaultPath: folder } : {}),
      });
      if (!answer) return undefined;
      output = answer;
    }
    const inputPath = requireInputPath(clip.input, deps.sourceState(clip.input.id));
    // The native side never replaces a file: a name taken by then gets the next free one.
    const written = await deps.invoke("clip", { inputPath, start: clip.start, end: clip.end, outputPath: output, numbered });
    if (written !== output) deps.log.info(`${output} exists already, writing ${baseName(written)} instead`);
    return written;
  }

  // The folder an export of `n` files writes into: the one given (the unattended export's),
  // else the one the user picks; undefined when the user picked none.
  async function exportFolder(folder: string | undefined, n: number, noun: string): Promise<string | undefined> {
    if (folder) return folder;
    const start = deps.setting("folder");
    const answer = await deps.invoke("shell.dialog.open", {
      title: `Choose folder to save ${n} ${noun}${n === 1 ? "" : "s"}`,
      directory: true,
      multiple: false,
      ...(start ? { defaultPath: start } : {}),
    });
    if (!answer || Array.isArray(answer)) return undefined;
    return answer;
  }

  async function saveSeparateClips(folder?: string): Promise<void> {
    const clips = toExport();
    if (clips.length === 0) return;
    const out = await exportFolder(folder, clips.length, "clip");
    if (!out) return;
    await exclusive(async () => {
      setProgress({ curIndex: 0, total: clips.length, curProgress: 0, done: false });
      await requireFolder(out);
      // Written files are numbered 1, 2, 3 ... in this export; the native side takes the name
      // when the clip is written, skipping a number whose file exists by then.
      let number = 1;
      for (const clip of clips) {
        const inputPath = inputPathOf(clip.input, deps.sourceState(clip.input.id));
        if (!inputPath) {
          deps.log.warn("No input path for clip");
          continue;
        }
        const ext = outputExtension(clip.input, inputPath);
        const written = await saveClip(clip, joinPath(out, separateClipName(inputPath, number, ext)), true);
        number = (written === undefined ? undefined : clipNumber(written)) ?? number;
        number += 1;
        advance();
      }
      setProgress((p) => p && { ...p, done: true });
    });
  }

  async function saveShorts(folder?: string): Promise<void> {
    const clips = toExport();
    if (clips.length === 0) return;
    const out = await exportFolder(folder, clips.length, "short");
    if (!out) return;
    const framing = deps.setting("shortsFraming") === "fit" ? "fit" : "fill";
    const captionKind = deps.setting("shortsCaption") ?? "none";
    await exclusive(async () => {
      setProgress({ curIndex: 0, total: clips.length, curProgress: 0, done: false });
      await requireFolder(out);
      let number = 1;
      for (const clip of clips) {
        if (cancelRequested) break;
        const inputPath = inputPathOf(clip.input, deps.sourceState(clip.input.id));
        if (!inputPath) {
          deps.log.warn("No input path for clip");
          continue;
        }
        const wanted = joinPath(out, shortsClipName(inputPath, number));
        const caption = shortsCaption(captionKind, clip, deps.triggerTitle ?? (() => undefined));
        shortsId = newId();
        let written: string;
        try {
          written = await deps.invoke("shorts", {
            inputPath, start: clip.start, end: clip.end, outputPath: wanted, framing, numbered: true, exportId: shortsId,
            ...(clip.cropX === undefined ? {} : { cropX: clip.cropX }),
            ...(caption ? { caption } : {}),
          });
        } catch (err) {
          if (cancelRequested) break;
          throw err;
        } finally {
          shortsId = undefined;
        }
        if (written !== wanted) deps.log.info(`${wanted} exists already, writing ${baseName(written)} instead`);
        number = (clipNumber(written) ?? number) + 1;
        advance();
      }
      if (cancelRequested) {
        setCancelled(true);
        deps.log.warn("Export cancelled");
        throw new Error("Export cancelled");
      }
      setProgress((p) => p && { ...p, done: true });
    });
  }

  async function cancel(): Promise<void> {
    if (!running()) return;
    cancelRequested = true;
    const id = shortsId;
    if (id) await deps.invoke("cancel_export", { exportId: id });
  }

  function onShortsProgress(payload: { exportId: string; fraction: number }): void {
    if (payload.exportId !== shortsId) return;
    setProgress((p) => p && { ...p, curProgress: Math.min(Math.max(payload.fraction, 0), 1) });
  }

  async function emptyScratch(dir: string): Promise<void> {
    try {
      const entries = await deps.invoke("shell.fs.readDir", { path: dir });
      for (const e of entries) if (!e.isDirectory) await deps.invoke("shell.fs.remove", { path: e.path });
    } catch (err) {
      deps.log.error(message(err));
      deps.log.warn(`Creating temp directory at ${dir}`);
      await deps.invoke("shell.fs.mkdir", { path: dir, recursive: true });
    }
  }

  async function saveMontage(outputPath?: string): Promise<void> {
    const clips = toExport();
    if (clips.length === 0) return;
    let output = outputPath || undefined;
    if (!output) {
      const first = clips[0]!;
      const folder = deps.setting("folder");
      const firstPath = inputPathOf(first.input, deps.sourceState(first.input.id));
      const suggested = firstPath ? montageFileName(now(), outputExtension(first.input, firstPath)) : undefined;
      const answer = await deps.invoke("shell.dialog.save", {
        title: "Save Zelvane Montage",
        filters: fileFilters(first.input),
        ...(folder && suggested ? { defaultPath: joinPath(folder, suggested) } : {}),
      });
      if (!answer) return;
      output = answer;
    }
    const out = output;
    await exclusive(async () => {
      setProgress({ curIndex: 0, total: clips.length + 1, curProgress: 0, done: false });
      const scratch = joinPath(await deps.invoke("shell.path.appCacheDir", {}), "temp-clips");
      await emptyScratch(scratch);
      const parts: string[] = [];
      const failed: string[] = [];
      for (const clip of clips) {
        const part = joinPath(scratch, `${clip.id}.${extName(out)}`);
        try {
          parts.push((await saveClip(clip, part)) ?? part);
        } catch (err) {
          deps.saveLog.error(message(err));
          failed.push(message(err));
        }
        advance();
      }
      const list = joinPath(scratch, "concat.txt");
      let joinError: string | undefined;
      try {
        if (parts.length === 0) throw new Error(`No part of the montage ${out} could be written`);
        await deps.invoke("shell.fs.writeTextFile", { path: list, contents: concatList(parts) });
        const written = await deps.invoke("concat", { filesListPath: list, outputPath: out });
        if (written !== out) deps.log.info(`${out} exists already, writing ${baseName(written)} instead`);
        deps.log.info(`Finished writing ${written}`);
      } catch (err) {
        joinError = message(err);
        deps.log.error(joinError);
      }
      setProgress((p) => p && { ...p, done: true });
      await emptyScratch(scratch).catch((err: unknown) => deps.log.error(message(err)));
      if (joinError) throw new Error(joinError);
      if (failed.length > 0) {
        const n = failed.length;
        throw new Error(`${out} was written without ${n} clip${n === 1 ? "" : "s"}: ${failed.join("; ")}`);
      }
    });
  }

  let latest: Promise<void> = Promise.resolve();
  function exportClips(target?: string): Promise<void> {
    const run = exportFor(target);
    latest = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  function exportAutomatic(folder: string): Promise<void> {
    setLastTimeline(undefined);
    const run = (async () => {
      await deps.settled?.();
      const kind = deps.setting("autoExportKind");
      if (kind === "clips" || !kind) return exportFor(folder);
      if (!deps.insideShell()) {
        deps.showDesktopOnly();
        return;
      }
      if (toExport().length === 0) return;
      await exclusive(async () => {
        if (!folder) throw new Error("No export folder is set");
        await requireFolder(folder);
        setLastTimeline(await exportTimeline(joinPath(folder, timelineFileName(now(), kind))));
      });
    })();
    latest = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  async function exportFor(target?: string): Promise<void> {
    if (!deps.insideShell()) {
      deps.showDesktopOnly();
      return;
    }
    const mode = deps.setting("saveMode");
    switch (mode) {
      case "separate-clips":
        return saveSeparateClips(target);
      case "single-montage": {
        // A target here is the export folder (the automatic export passes it): the montage
        // is named inside it after the time and the first clip's container.
        if (!target) return saveMontage();
        const first = toExport()[0];
        if (!first) return;
        await requireFolder(target).catch((err: unknown) => {
          setFailure(message(err));
          throw err;
        });
        const firstPath = inputPathOf(first.input, deps.sourceState(first.input.id)) ?? "";
        return saveMontage(joinPath(target, montageFileName(now(), outputExtension(first.input, firstPath) || "mp4")));
      }
      case "shorts":
        return saveShorts(target);
      case "single-clip":
        throw new Error("not implemented ❌");
      default:
        throw new Error(`Unhandled case: ${String(mode)}`);
    }
  }

  async function downloadReplayClip(clip: ReplayBufferClip): Promise<void> {
    if (!clip.data) throw new Error("no clip data");
    const type = clip.mimeType ?? "video/webm";
    deps.download(new Blob([clip.data as BlobPart], { type }), replayClipName(clip.id, type === "video/mp4" ? "mp4" : "webm"));
  }

  async function exportTimeline(outputPath?: string): Promise<string | undefined> {
    const clips = toExport();
    if (clips.length === 0) return undefined;
    let output = outputPath || undefined;
    if (!output) {
      const folder = deps.setting("folder");
      const answer = await deps.invoke("shell.dialog.save", {
        title: "Export Zelvane Timeline",
        filters: TIMELINE_FILTERS,
        ...(folder ? { defaultPath: joinPath(folder, timelineFileName(now(), "otio")) } : {}),
      });
      if (!answer) return undefined;
      output = answer;
    }
    if (!TIMELINE_FORMATS.has(extName(output).toLowerCase())) throw new Error(`Unknown timeline format of ${output}: use .otio, .fcpxml or .edl`);
    const entries = [];
    for (const c of clips) {
      const inputPath = inputPathOf(c.input, deps.sourceState(c.input.id));
      if (!inputPath) continue;
      const before = deps.secondsBefore?.(c.triggerId);
      entries.push({ inputPath, start: c.start, end: c.end, triggerId: c.triggerId, ...(before === undefined ? {} : { secondsBefore: before }) });
    }
    // Written natively, beside and then under its name, never replacing a file.
    const written = await deps.invoke("write_timeline", { outputPath: output, clips: entries });
    deps.log.success(`Timeline of ${entries.length} clips written to ${written}`);
    return written;
  }

  return {
    progress, failure, running, exportClips, whenIdle: () => latest, saveSeparateClips, saveMontage, saveShorts, cancel, cancelled, onShortsProgress,
    saveClip, downloadReplayClip, exportTimeline, exportAutomatic, lastTimeline,
  };
}

// The page's download of a blob: a temporary object address, released after a second.
export function downloadBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
