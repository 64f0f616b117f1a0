// Effect modules of the clips area.
import { onCleanup, onMount } from "solid-js";
import { insideShell, invoke } from "../bridge";
import { logger } from "../log";
import { settings } from "../storage/settings";
import { clipsServices } from "./services";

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
