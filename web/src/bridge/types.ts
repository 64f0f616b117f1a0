// Argument and result shapes of every command the page can send to the native shell.
// The shell implements the same table (see PROTOCOL.md beside this file).

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
}

export interface CliMatch {
  // A text for one value, a list of texts for "input"; null for a switch.
  value: unknown;
  occurrences: number;
}

export interface DirEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export interface HttpResponse {
  status: number;
  headers: Record<string, string>;
  // The body as text, or as Base64 when asked with responseType "base64".
  body: string;
}

export interface WindowOptions {
  label: string;
  url: string;
  title?: string;
  width?: number;
  height?: number;
  center?: boolean;
  visible?: boolean;
}

type NoArgs = Record<string, never>;

// The native screen capture's state; times are seconds on the capture clock (0 at the
// capture's first frame, `epochMs` in wall-clock milliseconds).
export interface NativeCaptureStatus {
  running: boolean;
  dir: string;
  playlist: string;
  epochMs: number;
  capturedUntil: number;
  buffered: number;
  segments: number;
  windowSeconds: number;
  recording: boolean;
  recordingPath: string;
  frames: number;
  dropped: number;
  fps: number;
  // The frame branch of the live detection: frames a second, frames delivered, and of
  // those the frames the detection was too busy to take; whether one is attached.
  sampleFps: number;
  sampled: number;
  sampleDropped: number;
  detecting: boolean;
  pid: number;
  error: string;
}

// A replay clip the native capture joined: an MP4 file the page takes over.
export interface NativeClipFile {
  path: string;
  start: number;
  end: number;
  duration: number;
}

// One clip of a timeline for video editors ("write_timeline").
export interface TimelineEntry {
  inputPath: string;
  start: number;
  end: number;
  triggerId: string;
  secondsBefore?: number; // the trigger's; without it the marker sits in the clip's middle
}

export interface Commands {
  start_job: [{ config: unknown }, null];
  stop_job: [NoArgs, null];
  get_port: [NoArgs, number];
  get_access_token: [NoArgs, string];
  // Both answer the path written: the one asked for, or its next free name when it was taken
  // (numbered: a separate clip's own trailing number counts on).
  clip: [{ inputPath: string; start: number; end: number; outputPath: string; numbered?: boolean }, string];
  concat: [{ filesListPath: string; outputPath: string }, string];
  write_timeline: [{ outputPath: string; clips: TimelineEntry[] }, string];
  // A vertical 1080x1920 H.264/AAC MP4 of one clip, re-encoded; answers the path written as
  // "clip" does. Progress arrives as "shorts-progress" events with this exportId.
  shorts: [
    {
      inputPath: string;
      start: number;
      end: number;
      outputPath: string;
      framing: "fill" | "fit";
      cropX?: number;
      caption?: string;
      numbered?: boolean;
      exportId?: string;
    },
    string,
  ];
  // Cancels the running "shorts" call with this exportId; true when one was running.
  cancel_export: [{ exportId: string }, boolean];
  print_line: [{ line: string; stream?: "stdout" | "stderr" }, null];

  // Text-recognition language data on this machine (see ../editor/language-data.ts): the
  // codes a job finds without downloading, and bringing one more (progress comes as
  // "language-download" events; rejects with the reason it could not).
  languages_installed: [NoArgs, string[]];
  language_download: [{ language: string }, null];

  // The native screen capture (see ../capture/native.ts).
  capture_start: [
    { fps?: number; windowSeconds?: number; sampleFps?: number; source?: "auto" | "portal"; share?: "monitor" | "window" },
    NativeCaptureStatus,
  ];
  capture_stop: [NoArgs, null];
  capture_status: [NoArgs, NativeCaptureStatus];
  capture_set_window: [{ seconds: number }, null];
  capture_clip: [{ seconds?: number; start?: number; end?: number; wait?: number }, NativeClipFile];
  capture_release_clip: [{ path: string }, null];
  capture_record_start: [{ path: string }, null];
  capture_record_stop: [NoArgs, string];
  // The live detection: a job description (as for start_job; its input is ignored) run on
  // the running capture's sampled frames; it replaces a running one.
  capture_detect_start: [{ config: unknown }, null];
  capture_detect_stop: [NoArgs, null];

  "shell.app.info": [NoArgs, { name: string; version: string }];
  "shell.cli.matches": [NoArgs, Record<string, CliMatch>];

  "shell.dialog.open": [
    { title?: string; defaultPath?: string; directory?: boolean; multiple?: boolean; filters?: FileFilter[] },
    string | string[] | null,
  ];
  "shell.dialog.save": [{ title?: string; defaultPath?: string; filters?: FileFilter[] }, string | null];
  "shell.dialog.message": [{ message: string } & DialogOptions, null];
  "shell.dialog.ask": [{ message: string } & DialogOptions, boolean];
  "shell.dialog.confirm": [{ message: string } & DialogOptions, boolean];

  "shell.fs.exists": [{ path: string }, boolean];
  "shell.fs.readDir": [{ path: string }, DirEntry[]];
  "shell.fs.mkdir": [{ path: string; recursive?: boolean }, null];
  "shell.fs.writeTextFile": [{ path: string; contents: string }, null];
  "shell.fs.remove": [{ path: string; recursive?: boolean }, null];

  "shell.path.join": [{ parts: string[] }, string];
  "shell.path.extname": [{ path: string }, string];
  "shell.path.basename": [{ path: string; ext?: string }, string];
  "shell.path.appCacheDir": [NoArgs, string];
  "shell.path.videoDir": [NoArgs, string];

  "shell.http.fetch": [
    {
      url: string;
      method?: string;
      headers?: Record<string, string>;
      body?: string;
      responseType?: "text" | "base64";
    },
    HttpResponse,
  ];

  "shell.window.current": [NoArgs, { label: string }];
  "shell.window.create": [WindowOptions, null];
  "shell.window.show": [{ label: string }, boolean];
  "shell.window.minimize": [{ label: string }, null];

  "shell.process.exit": [{ code: number }, null];
  "shell.process.relaunch": [NoArgs, null];
  "shell.opener.open": [{ target: string }, null];
  "shell.notification.send": [{ title: string; body?: string }, null];

  update_check: [NoArgs, { shouldUpdate: boolean; manifest: UpdateManifest | null }];
  update_install: [NoArgs, null];
  update_relaunch: [NoArgs, null];
}

// The update endpoint's manifest, as the shell's updater read it.
export interface UpdateManifest {
  version: string;
  url: string;
  sha256: string;
  signature: string;
  notes: string;
  pub_date: string;
}

// The updater's progress: "PENDING" while installing, then "DONE" or "ERROR" (with its
// text); "UPTODATE" after a check that found nothing newer.
export interface UpdateStatusEvent {
  status: "PENDING" | "DONE" | "ERROR" | "UPTODATE";
  error: string | null;
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K][0];
export type CommandResult<K extends CommandName> = Commands[K][1];

// One recognition result of one trigger. OCR triggers send their text as `value`;
// classifier triggers the index of the winning class plus its `confidence`. Numbers that
// are not finite arrive as null.
export interface TriggerRun {
  frameNum: number;
  stats: null;
  timestamp: number;
  triggerId: string;
  value: string | number;
  confidence?: number | null;
  // The native engine's answer whether a text trigger's pattern matched the reading.
  matched?: boolean;
  // A result of the live detection (timestamp on the capture clock), not of a file job.
  live?: boolean;
  // Present (true) only when the robust reading read the value: the plain reading of the
  // frame did not match the pattern. Absent on every plain reading.
  robust?: true;
}

// Payload of every event the shell sends to the page (see PROTOCOL.md).
export interface Events {
  "trigger-run": TriggerRun;
  duration: number;
  speed: number | null;
  done: null;
  // FFmpeg ended without output (an input it cannot open or decode); no "done" follows.
  "job-failed": { message?: string } | null;
  log: string;
  "file-drop-hover": string[];
  "file-drop": string[];
  "file-drop-cancelled": null;
  // The native screen capture ended by itself (FFmpeg died, the disk filled).
  "capture-ended": { message: string };
  "capture-recording-failed": { message: string; path: string };
  // The live detection ended: "stopped" (by the user, or with the capture), "replaced"
  // (another configuration took over) or "failed" (the capture ended by itself).
  "live-detection-ended": { reason: "stopped" | "replaced" | "failed"; message: string };
  "update-status": UpdateStatusEvent;
  // A running "shorts" call: the share of its clip written, 0 to 1.
  "shorts-progress": { exportId: string; fraction: number };
  // A language-data download (the picker's or a job's start) has come this far.
  "language-download": LanguageDownloadEvent;
}

// Bytes of a language's data received so far, and the size the server announced (null
// when it announced none).
export interface LanguageDownloadEvent {
  language: string;
  received: number;
  total: number | null;
}

export type EventName = keyof Events;

// What an event handler receives besides the payload.
export interface EventMeta {
  event: string;
  // Label of the window the event was addressed to; null for an event sent to all windows.
  target: string | null;
}

// The object the shell injects as `window.__ZELVANE__` before the page's scripts run.
export interface ShellBridge {
  invoke(name: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown, meta: EventMeta) => void): number;
  unlisten(id: number): void;
  ready(): void;
  readonly label: string;
}

declare global {
  interface Window {
    __ZELVANE__?: ShellBridge;
  }
}
