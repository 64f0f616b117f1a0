// Effect modules of the configuration library. Each is started once inside the page's
// effects root and lives as long as it.
import { createEffect, on, onCleanup } from "solid-js";
import { errorText } from "../errors";
import { logger } from "../log";
import type { SettingsStore } from "../storage/settings";
import type { Library } from "./library";

const log = logger("configs");

export const SAVE_DELAY_MS = 500;

interface LibraryApp {
  settings: SettingsStore;
  library: Library;
}

// Loads the selected configuration, and copies in its built-in triggers.
export function onSelectConfig({ settings, library }: LibraryApp): void {
  createEffect(
    on(
      () => settings.get("selectedConfigId"),
      (id) => {
        if (id === undefined || id === "undefined") return;
        void (async () => {
          try {
            const config = await library.loadConfig(id);
            library.setLoadedConfig(config);
            if (!config.custom) await library.replicateTriggers(id);
          } catch (err) {
            // The LoadedConfig keeps what it had.
            log.error(errorText(err));
          }
        })();
      },
    ),
  );
}

// Writes the trigger open in the editor back to the store, 500 ms after its last change.
export function onEditTrigger({ settings, library }: LibraryApp): void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let last: { id: string; text: string } | undefined;
  onCleanup(() => clearTimeout(timer));
  createEffect(() => {
    const id = settings.get("selectedTriggerId");
    const trigger = id === undefined ? undefined : library.loadedConfig()?.triggers.find((t) => t.id === id);
    // Serialising reads every field, so any edit re-runs this effect.
    const text = trigger ? JSON.stringify(trigger) : undefined;
    const previous = last;
    last = id !== undefined && text !== undefined ? { id, text } : undefined;
    // A newly selected or freshly loaded trigger is not an edit.
    if (!last || !previous || previous.id !== last.id || previous.text === last.text) return;
    const triggerId = last.id;
    clearTimeout(timer);
    timer = setTimeout(() => {
      const copy = library.plainTrigger(triggerId);
      if (!copy) return;
      library
        .saveTrigger(copy)
        .then(() => log.info("Saved trigger settings"))
        .catch((err: unknown) => log.error(err));
    }, SAVE_DELAY_MS);
  });
}

// Keeps the trigger selection pointing at a trigger of the loaded configuration.
export function onDeleteTrigger({ settings, library }: LibraryApp): void {
  createEffect(() => {
    const id = settings.get("selectedTriggerId");
    if (id === undefined) return;
    const triggers = library.loadedConfig()?.triggers ?? [];
    if (triggers.some((t) => t.id === id)) return;
    settings.set("selectedTriggerId", triggers[0]?.id);
  });
}
