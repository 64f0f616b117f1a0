// The export controller made over the page's stores, for the app services.
import type { Bridge } from "../bridge";
import { showDesktopOnlyDialog } from "../frame/DesktopOnly";
import type { DialogService } from "../frame/dialogs";
import type { Library } from "../library/library";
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
    log: logger("export"),
    saveLog: logger("save-clip"),
  });
}
