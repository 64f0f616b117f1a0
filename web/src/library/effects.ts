// Effect modules of the configuration library. Each is started once inside the page's
// effects root and lives as long as it.
import { createEffect, on, onCleanup } from "solid-js";
import { errorText } from "../errors";
import { logger } from "../log";
import type { SettingsStore } from "../storage/settings";
import type { StoredTrigger } from "../storage/types";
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
            // A configuration chosen before the built-ins are copied in (the command
            // line of a first start) is looked up again once the copy has ended.
            const config = await library.loadConfig(id).catch(async () => {
              await library.replicated;
              return library.loadConfig(id);
            });
            if (settings.get("selectedConfigId") !== id) return;
            if (config.custom) return library.setLoadedConfig(config);
            // A built-in configuration is loaded only once its triggers are copied in, so
            // nothing (an unattended run started from the command line) sees it without them.
            await library.replicateTriggers(id).catch((err: unknown) => log.error(errorText(err)));
            if (settings.get("selectedConfigId") !== id) return;
            library.setLoadedConfig(await library.loadConfig(id));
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
// The copy to write is taken when the edit is made, so switching configuration (or
// trigger) before the delay is over does not lose it; an edit of another trigger writes
// the pending one at once.
export function onEditTrigger({ settings, library }: LibraryApp): void {
  let pending: { copy: StoredTrigger; timer: ReturnType<typeof setTimeout> } | undefined;
  let last: { id: string; text: string } | undefined;

  const write = (copy: StoredTrigger) =>
    library
      .saveTrigger(copy)
      .then(() => log.info("Saved trigger settings"))
      .catch((err: unknown) => log.error(err));
  const flush = () => {
    if (!pending) return;
    clearTimeout(pending.timer);
    void write(pending.copy);
    pending = undefined;
  };
  // A write still waiting when the page's root goes is made at once.
  onCleanup(flush);

  createEffect(() => {
    const id = settings.get("selectedTriggerId");
    const trigger = id === undefined ? undefined : library.loadedConfig()?.triggers.find((t) => t.id === id);
    // Serialising reads every field, so any edit re-runs this effect.
    const text = trigger ? JSON.stringify(trigger) : undefined;
    const previous = last;
    last = id !== undefined && text !== undefined ? { id, text } : undefined;
    // A newly selected or freshly loaded trigger is not an edit.
    if (!last || !previous || previous.id !== last.id || previous.text === last.text) return;
    const copy = library.plainTrigger(last.id);
    if (!copy) return;
    if (pending && pending.copy.id !== copy.id) flush();
    if (pending) clearTimeout(pending.timer);
    const entry = {
      copy,
      timer: setTimeout(() => {
        if (pending === entry) pending = undefined;
        void write(copy);
      }, SAVE_DELAY_MS),
    };
    pending = entry;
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
