// Effect modules of the detection run: the backend's job events, and stopping a running
// job when the page's root goes away.
import { onCleanup } from "solid-js";
import { insideShell, listenBackendEvent } from "../bridge";
import type { TriggerRunPayload } from "./run";
import { runServices } from "./wiring";

const run = () => runServices().run;

export function onTriggerRun(): void {
  if (insideShell()) listenBackendEvent<TriggerRunPayload>("trigger-run", (p) => run().onTriggerRun(p));
}

export function onDuration(): void {
  if (insideShell()) listenBackendEvent<number>("duration", (p) => run().onDuration(p));
}

export function onSpeed(): void {
  if (insideShell()) listenBackendEvent<number>("speed", (p) => run().onSpeed(p));
}

export function onDone(): void {
  if (insideShell()) listenBackendEvent("done", () => run().onDone());
}

// An input FFmpeg could not open or decode: its job ends without "done".
export function onJobFailed(): void {
  if (insideShell()) listenBackendEvent<{ message?: string } | null>("job-failed", (p) => run().onJobFailed(p));
}

export function onStopProcessing(): void {
  onCleanup(() => {
    if (run().jobState().status === "started") void run().stopProcessing();
  });
}
