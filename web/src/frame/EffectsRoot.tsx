// Starts every effect module inside the page's reactive scope. A module that throws while
// starting is logged and the others still start.
import { onMount } from "solid-js";
import { useApp } from "../app/context";
import type { AppServices } from "../app/services";
import { onExportGlobals, onOutputFolderMissing, onUnattended } from "../clips/effects";
import { errorText } from "../errors";
import { onDeleteTrigger, onEditTrigger, onSelectConfig } from "../library/effects";
import { logger } from "../log";
import { onDone, onDuration, onJobFailed, onSpeed, onStopProcessing, onTriggerRun } from "../run/effects";
import { onAddFileGlobal, onBeforeUnload, onFileDrop, onSourceAdded, onSourceRemoved } from "../sources/effects";
import { PLAYER_EFFECT_MODULES } from "../player/wiring";
import { CAPTURE_EFFECT_MODULES } from "../capture/native";
import { onTriggerWorker } from "../trigger/effects";
import { onCLI } from "./cli";
import { onChangelog } from "../changelog/changelog";
import { onUpdate } from "../updates/updates";
import { analytics } from "./usage";

const log = logger("configs");

export interface EffectModule {
  name: string;
  start: (app: AppServices) => void;
}

// In start order. Areas of the page add their modules at their place in this list.
export const EFFECT_MODULES: EffectModule[] = [
  { name: "analytics", start: analytics },
  { name: "onBeforeUnload", start: onBeforeUnload },
  { name: "onCLI", start: onCLI },
  { name: "onChangelog", start: onChangelog },
  { name: "onDeleteTrigger", start: onDeleteTrigger },
  { name: "onEditTrigger", start: onEditTrigger },
  { name: "onFileDrop", start: onFileDrop },
  { name: "onOutputFolderMissing", start: onOutputFolderMissing },
  { name: "onSelectConfig", start: onSelectConfig },
  { name: "onSourceAdded", start: onSourceAdded },
  { name: "onSourceRemoved", start: onSourceRemoved },
  { name: "onStopProcessing", start: onStopProcessing },
  { name: "onWindowGlobals (addFile)", start: onAddFileGlobal },
  { name: "onWindowGlobals (saveSeparateClips, saveMontage)", start: onExportGlobals },
  { name: "onDone", start: onDone },
  { name: "onDuration", start: onDuration },
  { name: "onTriggerRun", start: onTriggerRun },
  { name: "onSpeed", start: onSpeed },
  { name: "onJobFailed", start: onJobFailed },
  { name: "onUpdate", start: onUpdate },
  ...PLAYER_EFFECT_MODULES,
  ...CAPTURE_EFFECT_MODULES,
  { name: "onUnattended", start: onUnattended },
  { name: "onTriggerWorker", start: onTriggerWorker },
];

export function startEffectModules(modules: readonly EffectModule[], app: AppServices): void {
  for (const m of modules) {
    try {
      m.start(app);
    } catch (err) {
      console.error(`Error in effect ${m.name}`, err);
    }
  }
}

export function EffectsRoot(props: { modules?: readonly EffectModule[] }) {
  const app = useApp();
  // Registered first, so it runs ahead of the modules' own mount-time actions.
  onMount(() => {
    app.library.replicateConfigs().catch((err: unknown) => log.error(errorText(err)));
  });
  // eslint-disable-next-line solid/reactivity -- the modules start once, with the page
  startEffectModules(props.modules ?? EFFECT_MODULES, app);
  return null;
}
