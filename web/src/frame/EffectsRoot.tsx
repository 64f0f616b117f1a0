// Starts every effect module inside the page's reactive scope. A module that throws while
// starting is logged and the others still start.
import { onMount } from "solid-js";
import { onExportGlobals, onOutputFolderMissing, onUnattended } from "../clips/effects";
import { onDeleteTrigger, onEditTrigger, onSelectConfig } from "../library/effects";
import { replicateConfigs } from "../library/library";
import { logger } from "../log";
import { onCLI } from "./cli";
import { analytics } from "./usage";

const log = logger("configs");

export interface EffectModule {
  name: string;
  start: () => void;
}

// In start order. Areas of the page add their modules at their place in this list.
export const EFFECT_MODULES: EffectModule[] = [
  { name: "analytics", start: analytics },
  { name: "onCLI", start: onCLI },
  { name: "onDeleteTrigger", start: onDeleteTrigger },
  { name: "onEditTrigger", start: onEditTrigger },
  { name: "onOutputFolderMissing", start: onOutputFolderMissing },
  { name: "onSelectConfig", start: onSelectConfig },
  { name: "onExportGlobals", start: onExportGlobals },
  { name: "onUnattended", start: onUnattended },
];

export function startEffectModules(modules: readonly EffectModule[]): void {
  for (const m of modules) {
    try {
      m.start();
    } catch (err) {
      console.error(`Error in effect ${m.name}`, err);
    }
  }
}

export function EffectsRoot(props: { modules?: readonly EffectModule[] }) {
  // Registered first, so it runs ahead of the modules' own mount-time actions.
  onMount(() => {
    replicateConfigs().catch((err: unknown) => log.error(err instanceof Error ? err.message : err));
  });
  startEffectModules(props.modules ?? EFFECT_MODULES);
  return null;
}
