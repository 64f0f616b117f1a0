// The in-page trigger worker as the rest of the page sees it: it runs the "ocr" triggers of
// the selected configuration on the newest frame of the player, once a second per trigger,
// and reports what it read ("ocr") and which triggers matched ("clip").
export type { ClipNotification, OcrBlock, OcrNotification, OcrPage, TriggerWorker, TriggerWorkerDeps, WorkerMode } from "./types";
export { createTriggerWorker, type TriggerWorkerClient } from "./client";
