// Effect modules of the clips area.
import { onCleanup, onMount } from "solid-js";
import { listenBackendEvent } from "../bridge";
import type { AppServices } from "../app/services";
import { errorText } from "../errors";
import { logger } from "../log";
import { createUnattended } from "./unattended";

const log = logger("export");

// A fresh install exports into the user's video folder.
export function onOutputFolderMissing({ bridge, settings }: AppServices): void {
  if (!bridge.insideShell()) return;
  onMount(() => {
    if (settings.get("folder") !== "") return;
    bridge
      .invoke("shell.path.videoDir", {})
      .then((dir) => settings.set("folder", dir))
      .catch((err: unknown) => log.error(errorText(err)));
  });
}

// The progress of the short being written.
export function onShortsProgress({ bridge, exporter }: AppServices): void {
  if (!bridge.insideShell()) return;
  listenBackendEvent("shorts-progress", (payload) => exporter.onShortsProgress(payload));
}

// saveSeparateClips and saveMontage on the page's global object, for scripts.
export function onExportGlobals({ exporter }: AppServices): void {
  const g = globalThis as Record<string, unknown>;
  g.saveSeparateClips = exporter.saveSeparateClips;
  g.saveMontage = exporter.saveMontage;
  onCleanup(() => {
    delete g.saveSeparateClips;
    delete g.saveMontage;
  });
}

// Unattended runs from the command line (-s, -e, -C).
export function onUnattended(app: AppServices): void {
  const { bridge, cli, run, exporter, lists, sources, settings, library, clips, db } = app;
  if (!bridge.insideShell()) return;
  createUnattended({
    autoStart: cli.autoStartRequested,
    closeWhenFinished: cli.closeWhenFinishedRequested,
    applied: cli.applied,
    configId: () => settings.get("selectedConfigId"),
    loadedConfigId: () => library.loadedConfig()?.id,
    knownConfigIds: async () => {
      await library.replicated;
      return (await db.configs.toCollection().primaryKeys()) as string[];
    },
    jobState: run.jobState,
    findClips: run.findClips,
    clearClips: clips.clearFileClips,
    settle: async () => {
      for (let i = 0; i < 200; i++) {
        const [stored, clipCount] = await Promise.all([db.sources.toArray(), db.clips.filter((c) => c.type === "vod").count()]);
        const shown = lists.sources.items.map((s) => s.id).join();
        if (clipCount === 0 && !lists.clips.items.some((c) => c.type === "vod") && shown === stored.map((s) => s.id).join()) return;
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    sources: () => lists.sources.items,
    sourceState: (id) => sources.states[id],
    clipCount: () => lists.clips.items.filter((c) => c.type === "vod").length,
    autoExport: () => settings.get("autoExport"),
    exporter,
    inputFailures: () => run.failures,
    print: async (line, stream) => void (await bridge.invoke("print_line", { line, stream })),
    exit: async (code) => void (await bridge.invoke("shell.process.exit", { code })),
  });
}
