// The parts of the in-page trigger worker that the editor uses: the preview canvases, the
// preview mode and what the selected trigger last read.
import type { TriggerWorker } from "../trigger";

export type EditorWorker = Pick<
  TriggerWorker,
  "setCropCanvasInWorker" | "setFilterCanvasInWorker" | "setModeInWorker" | "latestRecognition" | "ocrReadiness"
>;
