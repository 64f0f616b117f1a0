// The export controller made over the page's stores, for the app services.
import type { Bridge } from "../bridge";
import { showDesktopOnlyDialog } from "../frame/DesktopOnly";
import type { DialogService } from "../frame/dialogs";
import type { Library } from "../library/library";
import type { ZelvaneDb } from "../storage/db";
import { logger } from "../log";
import type { LiveLists } from "../storage/live";
import type { SettingsStore } from "../storage/settings";
import type { SourceStore } from "../storage/sources";
import { createExport, downloadBlob, type Exporter } from "./export";

export interface ExporterDeps {
  bridge: Bridge;
  settings: SettingsStore;
  lists: LiveLists;
  sources: SourceStore;
  dialogs: DialogService;
  library: Library;
  db?: ZelvaneDb;
}

// Hand-made clips keep this many seconds before the playhead.
const MANUAL_SECONDS_BEFORE = 5;

export function createExporter(deps: ExporterDeps): Exporter {
  return createExport({
    invoke: deps.bridge.invoke,
    clips: () => deps.lists.clips.items,
    setting: (key) => deps.settings.get(key),
    sourceState: (id) => deps.sources.states[id],
    insideShell: deps.bridge.insideShell,
    showDesktopOnly: () => void showDesktopOnlyDialog(deps.dialogs),
    download: downloadBlob,
    secondsBefore: (id) =>
      id === "manual" ? MANUAL_SECONDS_BEFORE : deps.library.loadedConfig()?.triggers.find((t) => t.id === id)?.secondsBefore,
    triggerTitle: (id) => (id === "manual" ? "Manual clip" : deps.library.loadedConfig()?.triggers.find((t) => t.id === id)?.title),
    settled: async () => {
      // The live list shows what the database holds, ranges included.
      const key = (c: { id: string; start?: number; end?: number }) => `${c.id}:${c.start}:${c.end}`;
      for (let i = 0; deps.db && i < 100; i++) {
        const stored = (await deps.db.clips.toArray()).map(key).sort().join();
        if (stored === deps.lists.clips.items.map(key).sort().join()) return;
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    log: logger("export"),
    saveLog: logger("save-clip"),
  });
}
