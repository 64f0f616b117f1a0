// Effect modules of the clips area.
import { createEffect, onCleanup, onMount } from "solid-js";
import { insideShell, invoke } from "../bridge";
import { autoStartRequested, closeWhenFinishedRequested, commandLineApplied } from "../frame/cli";
import { loadedConfig } from "../library/library";
import { logger } from "../log";
import { clearClips } from "../storage/clips";
import { liveLists } from "../storage/live";
import { settings } from "../storage/settings";
import { clipsServices } from "./services";
import { createUnattended } from "./unattended";

const log = logger("export");

// A fresh install exports into the user's video folder.
export function onOutputFolderMissing(): void {
  if (!insideShell()) return;
  onMount(() => {
    if (settings().get("folder") !== "") return;
    invoke("shell.path.videoDir", {})
      .then((dir) => settings().set("folder", dir))
      .catch((err: unknown) => log.error(err instanceof Error ? err.message : err));
  });
}

// saveSeparateClips and saveMontage on the page's global object, for scripts.
export function onExportGlobals(): void {
  const { exporter } = clipsServices();
  const g = globalThis as Record<string, unknown>;
  g.saveSeparateClips = exporter.saveSeparateClips;
  g.saveMontage = exporter.saveMontage;
  onCleanup(() => {
    delete g.saveSeparateClips;
    delete g.saveMontage;
  });
}

// Unattended runs (-s, -e, -C). Needs the detection run's state and "Find Clips"; without
// them the command-line switches are only logged.
export function onUnattended(): void {
  if (!insideShell()) return;
  const { run, exporter, clips, sourceState } = clipsServices();
  if (!run?.jobState || !run.findClips) {
    createEffect(() => {
      if (autoStartRequested()) log.warn("--auto-start needs the detection run, which this page does not have");
    });
    return;
  }
  const sources = liveLists().sources;
  createUnattended({
    autoStart: autoStartRequested,
    closeWhenFinished: closeWhenFinishedRequested,
    ready: () => commandLineApplied() && loadedConfig() !== undefined,
    jobState: run.jobState,
    findClips: run.findClips,
    clearClips,
    sources: () => sources.items,
    sourceState,
    clipCount: () => clips().length,
    autoExport: () => settings().get("autoExport"),
    exporter,
    exists: (path) => invoke("shell.fs.exists", { path }),
    print: async (line, stream) => void (await invoke("print_line", { line, stream })),
    exit: async (code) => void (await invoke("shell.process.exit", { code })),
  });
}
