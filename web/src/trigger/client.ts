// The page's side of the trigger worker: starts it on the first call, waits for its
// "rpcReady" before any call goes out, and turns its notifications into the page's values
// (the selected trigger's latest recognition, the pool's readiness) and "clip" listeners.
import { createSignal } from "solid-js";
import { logger } from "../log";
import type { StoredTrigger } from "../storage/types";
import type { TriggerEngine } from "./engine";
import type { OcrReadyNotification } from "./pool";
import type { ClipNotification, OcrNotification, TriggerWorker, TriggerWorkerDeps, WorkerMode } from "./types";
import { isRpcMessage, rpcCaller, transfer, type RpcEndpoint } from "./rpc";

const log = logger("trigger worker");

// What the page's own effects use besides the shared interface: feeding frames.
export interface TriggerWorkerClient extends TriggerWorker {
  // A new run of frames of this size; the loops of the previous one end.
  setFrameStreamInWorker(width: number, height: number): Promise<string>;
  // The newest frame (transferred; the worker closes the one before).
  setFrameInWorker(frame: ImageBitmap, time: number): Promise<void>;
  clearVideoStreamInWorker(): Promise<void>;
  // True once the worker has been started.
  started(): boolean;
  // True while the editor has a trigger in preview mode (frames are then fed faster).
  previewing(): boolean;
}

function spawnTriggerWorker(): Worker {
  // A classic worker: the build emits it as /assets/trigger.worker-<hash>.js.
  return new Worker(new URL("./trigger.worker.ts", import.meta.url));
}

export function createTriggerWorker(deps: TriggerWorkerDeps): TriggerWorkerClient {
  const [latestRecognition, setLatestRecognition] = createSignal<OcrNotification | undefined>(undefined);
  const [ocrReadiness, setOcrReadiness] = createSignal<"not-ready" | "ready">("not-ready");
  const [started, setStarted] = createSignal(false);
  const [modes, setModes] = createSignal<ReadonlyMap<string, WorkerMode>>(new Map());
  const clipHandlers = new Set<(n: ClipNotification) => void>();
  let ready: Promise<RpcEndpoint> | undefined;

  function onNotification(data: unknown) {
    if (isRpcMessage(data) || typeof data !== "object" || data === null) return;
    const n = data as OcrNotification | ClipNotification | OcrReadyNotification;
    if (n.type === "ocr") {
      if (n.triggerId === deps.selectedTriggerId()) setLatestRecognition(n);
    } else if (n.type === "clip") {
      log.info("CLIP IT BABY 🚀");
      for (const h of [...clipHandlers]) {
        try {
          h(n);
        } catch (err) {
          log.error(err);
        }
      }
    } else if (n.type === "ocr-ready") {
      setOcrReadiness("ready");
    }
  }

  function endpoint(): Promise<RpcEndpoint> {
    if (!ready) {
      ready = new Promise<RpcEndpoint>((resolve, reject) => {
        let worker: Worker;
        try {
          worker = (deps.spawn ?? spawnTriggerWorker)();
        } catch (err) {
          log.error("cannot start the trigger worker", err);
          reject(err instanceof Error ? err : new Error(String(err)));
          return;
        }
        setStarted(true);
        worker.addEventListener("message", (event: MessageEvent) => {
          if ((event.data as { type?: unknown })?.type === "rpcReady") resolve(worker);
          else onNotification(event.data);
        });
        worker.addEventListener("error", (event: ErrorEvent) => log.error("worker error:", event.message ?? event));
      });
    }
    return ready;
  }

  const call = rpcCaller<TriggerEngine>(endpoint);

  return {
    setTriggersInWorker: (triggers: StoredTrigger[]) => call.setTriggersInWorker(triggers),
    updateTriggerInWorker: (trigger: StoredTrigger) => call.updateTriggerInWorker(trigger),
    setCropCanvasInWorker: (id, canvas) => call.setCropCanvasInWorker(id, canvas ? transfer(canvas) : undefined),
    setFilterCanvasInWorker: (id, canvas) => call.setFilterCanvasInWorker(id, canvas ? transfer(canvas) : undefined),
    async setModeInWorker(id, mode) {
      await call.setModeInWorker(id, mode);
      const next = new Map(modes());
      next.set(id, mode);
      setModes(next);
    },
    async initTesseractInWorker(language, count) {
      setOcrReadiness("not-ready");
      await call.initTesseractInWorker(language, count);
    },
    latestRecognition,
    ocrReadiness,
    onClip(handler) {
      clipHandlers.add(handler);
      return () => void clipHandlers.delete(handler);
    },
    setFrameStreamInWorker: (width, height) => call.setFrameStreamInWorker(width, height),
    setFrameInWorker: (frame, time) => call.setFrameInWorker(transfer(frame), time),
    clearVideoStreamInWorker: () => call.clearVideoStreamInWorker(),
    started,
    previewing: () => [...modes().values()].includes("preview"),
  };
}
