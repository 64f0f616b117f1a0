// Effect modules of the detection run: the backend's job events, and stopping a running
// job when the page's root goes away.
import { onCleanup } from "solid-js";
import { listenBackendEvent } from "../bridge";
import type { RunServices } from "./wiring";

interface RunApp extends RunServices {
  bridge: { insideShell(): boolean };
}

export function onTriggerRun({ bridge, run }: RunApp): void {
  // The live detection's results belong to the capture (onLiveDetection), not to the run.
  if (bridge.insideShell()) listenBackendEvent("trigger-run", (p) => void (p.live || run.onTriggerRun(p)));
}

export function onDuration({ bridge, run }: RunApp): void {
  if (bridge.insideShell()) listenBackendEvent("duration", (p) => run.onDuration(p));
}

export function onSpeed({ bridge, run }: RunApp): void {
  if (bridge.insideShell()) listenBackendEvent("speed", (p) => run.onSpeed(p ?? 0));
}

export function onDone({ bridge, run }: RunApp): void {
  if (bridge.insideShell()) listenBackendEvent("done", () => run.onDone());
}

// An input FFmpeg could not open or decode: its job ends without "done".
export function onJobFailed({ bridge, run }: RunApp): void {
  if (bridge.insideShell()) listenBackendEvent("job-failed", (p) => run.onJobFailed(p));
}

export function onStopProcessing({ run }: RunApp): void {
  onCleanup(() => {
    if (run.jobState().status === "started") void run.stopProcessing();
  });
}
