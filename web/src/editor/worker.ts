// The parts of the in-page trigger worker that the editor uses: the preview canvases, the
// preview mode and what the selected trigger last read.
//
// Until the worker's own interface module is part of the page, its shape is declared here
// as the worker publishes it; the editor is given an object of this shape.
import type { Accessor } from "solid-js";
import type { StoredTrigger } from "../storage/types";

export type WorkerMode = "background" | "preview";
export interface OcrBlock {
  text: string;
  bbox: { x0: number; y0: number; x1: number; y1: number };
}
export interface OcrPage {
  text: string;
  confidence: number;
  blocks: OcrBlock[];
}
export interface OcrNotification {
  type: "ocr";
  triggerId: string;
  text: string;
  page: OcrPage;
  time: number;
}
interface TriggerWorker {
  setTriggersInWorker(triggers: StoredTrigger[]): Promise<void>;
  updateTriggerInWorker(trigger: StoredTrigger): Promise<void>;
  setCropCanvasInWorker(triggerId: string, canvas?: OffscreenCanvas): Promise<void>;
  setFilterCanvasInWorker(triggerId: string, canvas?: OffscreenCanvas): Promise<void>;
  setModeInWorker(triggerId: string, mode: WorkerMode): Promise<void>;
  initTesseractInWorker(language?: string, count?: number): Promise<void>;
  latestRecognition: Accessor<OcrNotification | undefined>;
  ocrReadiness: Accessor<"not-ready" | "ready">;
}

export type EditorWorker = Pick<
  TriggerWorker,
  "setCropCanvasInWorker" | "setFilterCanvasInWorker" | "setModeInWorker" | "latestRecognition" | "ocrReadiness"
>;

// Stands in while the page has no trigger worker: no previews, no recognitions; every
// call fails with the reason, which the editor logs.
export const absentWorker: EditorWorker = {
  setCropCanvasInWorker: () => Promise.reject(new Error("no trigger worker")),
  setFilterCanvasInWorker: () => Promise.reject(new Error("no trigger worker")),
  setModeInWorker: () => Promise.reject(new Error("no trigger worker")),
  latestRecognition: () => undefined,
  ocrReadiness: () => "not-ready",
};
