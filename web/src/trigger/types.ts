// What the page and the trigger worker say to each other: the worker's interface as the rest
// of the page sees it, and its notifications.
import type { Accessor } from "solid-js";
import type { StoredTrigger } from "../storage/types";

export type WorkerMode = "background" | "preview";

export interface OcrBlock {
  text: string;
  bbox: { x0: number; y0: number; x1: number; y1: number };
}

export interface OcrPage {
  text: string;
  // In percent.
  confidence: number;
  blocks: OcrBlock[];
}

export interface OcrNotification {
  type: "ocr";
  triggerId: string;
  text: string;
  page: OcrPage;
  // Milliseconds the recognition took.
  time: number;
  // The trigger's pattern when the text was read, and whether the text matched it: the
  // match runs here in the worker, so a slow pattern never holds the page.
  pattern: string;
  matched: boolean;
}

export interface ClipNotification {
  type: "clip";
  triggerId: string;
  text: string;
  // Seconds of the frame that matched, on the FrameSample clock (media time of the element,
  // or seconds since the stream started).
  frameTime: number;
}

export interface TriggerWorker {
  setTriggersInWorker(triggers: StoredTrigger[]): Promise<void>;
  updateTriggerInWorker(trigger: StoredTrigger): Promise<void>;
  setCropCanvasInWorker(triggerId: string, canvas?: OffscreenCanvas): Promise<void>;
  setFilterCanvasInWorker(triggerId: string, canvas?: OffscreenCanvas): Promise<void>;
  setModeInWorker(triggerId: string, mode: WorkerMode): Promise<void>;
  initTesseractInWorker(language?: string, count?: number): Promise<void>;
  // The latest "ocr" notification of the selected trigger (settings.selectedTriggerId).
  latestRecognition: Accessor<OcrNotification | undefined>;
  // "not-ready" until the recogniser pool has reported ready, then "ready".
  ocrReadiness: Accessor<"not-ready" | "ready">;
  // Every "clip" notification; returns the unsubscribe function.
  onClip(handler: (n: ClipNotification) => void): () => void;
}

// What the client is made over.
export interface TriggerWorkerDeps {
  // The selected trigger's id (settings.selectedTriggerId).
  selectedTriggerId: Accessor<string | undefined>;
  // Starts the worker; called on the first call of any function.
  spawn?: () => Worker;
}
