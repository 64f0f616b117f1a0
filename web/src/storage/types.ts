// Records the page keeps in its browser database.
import type { CatalogueTrigger } from "../catalogue/types";

export interface StoredConfig {
  id: string;
  title: string;
  cover?: string;
  custom: boolean;
  triggerIds: string[];
  // This configuration's own choice of the robust reading; absent follows the setting.
  robustReading?: boolean;
}

// A catalogue trigger plus the id of the configuration that brought it.
export interface StoredTrigger extends CatalogueTrigger {
  configId: string;
}

export interface FileSource {
  id: string;
  type: "file";
  path: string;
  transcode: boolean;
}

export interface HlsSource {
  id: string;
  type: "hls";
  origin: "twitch-stream" | "twitch-vod" | "internet";
  sourceUrl: string;
  vod: boolean;
  channelName?: string;
  vodId?: string;
}

export interface ScreenCaptureSource {
  id: string;
  type: "screen-capture";
  videoSettings: MediaTrackSettings;
}

// Never stored: the selection while a replay-buffer clip plays.
export interface ClipSource {
  id: string;
  type: "clip";
  clipId: string;
}

export type Source = FileSource | HlsSource | ScreenCaptureSource | ClipSource;
export type StoredSource = FileSource | HlsSource | ScreenCaptureSource;

export interface VodClip {
  id: string;
  type: "vod";
  timeAdded: number;
  input: StoredSource;
  triggerId: string;
  start: number;
  end: number;
  // The text the trigger read when it made the clip (OCR triggers; a shorts caption).
  text?: string;
  // Where a filled short's crop sits across the picture, 0 (left edge) to 1 (right edge);
  // absent: the centre.
  cropX?: number;
  // Made only by robust readings (a plain reading never matched inside it).
  robust?: true;
}

export interface ReplayBufferClip {
  id: string;
  type: "replay-buffer";
  timeAdded: number;
  data: Uint8Array;
  duration: number;
  // The bytes' type; absent for WebM (the native capture stores MP4).
  mimeType?: string;
}

export type Clip = VodClip | ReplayBufferClip;

export interface PlaylistSource {
  quality: string;
  resolution: string;
  url: string;
}

// Per-source state kept in memory only.
export interface SourceState {
  progress?: number;
  duration?: number;
  error?: "missing" | "incompatible";
  playlistSources?: PlaylistSource[];
  online?: boolean;
  stream?: MediaStream;
  // A screen capture made by the program itself (desktop window): its live playlist.
  nativeCapture?: { playlist: string; epochMs: number };
}
