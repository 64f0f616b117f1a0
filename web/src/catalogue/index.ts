// The built-in configuration catalogue: one lazily loaded module per configuration.
import customTriggerTemplate from "../configs/custom-trigger.json";
import type { CatalogueConfig, CatalogueTrigger } from "./types";

export type * from "./types";
export { configsHash } from "./hash";

// "../configs/<id>.json" -> loader of that configuration module.
export const configLoaders = import.meta.glob<{ default: CatalogueConfig }>("../configs/*.json");

export const loaderKey = (id: string) => `../configs/${id}.json`;

// The catalogue definition of `id` with its triggers, or undefined when there is none.
export async function loadCatalogueConfig(id: string): Promise<CatalogueConfig | undefined> {
  const load = configLoaders[loaderKey(id)];
  return load ? (await load()).default : undefined;
}

// A fresh copy of the new-trigger template.
export function newTriggerTemplate(): CatalogueTrigger {
  return structuredClone(customTriggerTemplate) as CatalogueTrigger;
}
