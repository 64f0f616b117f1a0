// Everything the page shares: every store and controller, made once when the page starts
// and handed to components through the app context (see context.tsx).
//
// To add a store: write its `createX(deps)` factory in its own area, add a field to
// AppServices, and create it in createAppServices after the stores it needs, passing them
// in. Tests build their own instance with createAppServices (fresh database, own storage).
import { shellBridge, type Bridge } from "../bridge";
import { createCommandLine, type CommandLine } from "../frame/cli";
import { createDialogs, type DialogService } from "../frame/dialogs";
import { createNotices, type NoticeHost, type Notices } from "../frame/notices";
import { createUsage, type Usage, type UsageReporter } from "../frame/usage";
import { builtInCatalogue, createLibrary, type Catalogue, type Library } from "../library/library";
import { createRunServices, type RunServices } from "../run/wiring";
import { createPlayerServices, type PlayerServices } from "../player/wiring";
import { createExporter } from "../clips/services";
import type { Exporter } from "../clips/export";
import { createClipStore, type ClipStore } from "../storage/clips";
import { ZelvaneDb } from "../storage/db";
import { createLiveLists, type LiveLists } from "../storage/live";
import { createSettings, type SettingsStore } from "../storage/settings";
import { createCaptureServices } from "../capture/wiring";
import type { Capture } from "../capture/capture";
import { createSourceStore, type SourceStore } from "../storage/sources";
import { createTriggerWorker, type TriggerWorkerClient } from "../trigger";
import { createUpdates, type UpdateStore } from "../updates/updates";
import { createEditor, type Editor } from "../editor/editor";
import { createLanguageData, type LanguageData } from "../editor/language-data";

// Besides the stores below: the selection, the input list ("inputs"), the Twitch client
// and the detection run ("run"), from RunServices.
export interface AppServices extends RunServices {
  // The shell's command bridge (commands and events).
  bridge: Bridge;
  // The page's connection to its browser database.
  db: ZelvaneDb;
  settings: SettingsStore;
  // Live configs, sources and clips lists.
  lists: LiveLists;
  // Stored sources and their in-memory states.
  sources: SourceStore;
  // Stored clips.
  clips: ClipStore;
  notices: Notices;
  dialogs: DialogService;
  usage: Usage;
  // Command-line options and the flags they set.
  cli: CommandLine;
  // The configuration library and the loaded configuration.
  library: Library;
  // The video player, its transcoding switch and the local server's address.
  player: PlayerServices;
  // Writing clips to disk (separate files, montage, single clip, timelines) and its progress.
  exporter: Exporter;
  // Screen capture, recording, the replay buffer and Autoclip.
  capture: Capture;
  // The in-page trigger worker: "ocr" triggers on the player's frames.
  triggerWorker: TriggerWorkerClient;
  // The shell's updater as the page sees it: status, manifest, install.
  updates: UpdateStore;
  // The trigger editor's shared state (selection, crop edits, colour picker, bands).
  editor: Editor;
  // Recognition languages on this machine and their downloads (the "Language" picker).
  languageData: LanguageData;
}

// What the services are made over; each defaults to the page's own.
export interface AppEnvironment {
  bridge: Bridge;
  db: ZelvaneDb;
  storage: Storage;
  catalogue: Catalogue;
  noticeHost: NoticeHost;
  usageReporter: UsageReporter;
}

export function createAppServices(env: Partial<AppEnvironment> = {}): AppServices {
  const bridge = env.bridge ?? shellBridge;
  const db = env.db ?? new ZelvaneDb();
  const settings = createSettings(env.storage ?? globalThis.localStorage);
  const lists = createLiveLists(db);
  const sources = createSourceStore(db);
  const clips = createClipStore(db.clips, () => lists.clips.items);
  const notices = createNotices(env.noticeHost);
  const dialogs = createDialogs();
  const usage = createUsage(env.usageReporter);
  const cli = createCommandLine({ settings, sources, bridge });
  const library = createLibrary({ db, settings, catalogue: env.catalogue ?? builtInCatalogue });
  const storage = env.storage ?? globalThis.localStorage;
  const exporter = createExporter({ bridge, settings, lists, sources, dialogs, library, db });
  // The run reads the player's element and the player shows the run's selection: the
  // element is looked up lazily, once both exist.
  let player: PlayerServices | undefined;
  const runServices = createRunServices({
    bridge, settings, lists, sources, clips, notices, dialogs, library, storage,
    video: () => player?.player.video(),
    exportClips: (folder) => exporter.exportAutomatic(folder),
  });
  player = createPlayerServices({
    bridge, db, lists, sources,
    selection: runServices.selection,
    resolveTwitchLive: (name) => runServices.twitch.resolveTwitchLive(name),
    resolveTwitchVod: (id) => runServices.twitch.resolveTwitchVod(id),
  });
  const triggerWorker = createTriggerWorker({ selectedTriggerId: settings.accessor("selectedTriggerId") });
  const updates = createUpdates({ bridge });
  const editor = createEditor({ settings, library, readFrame: () => player.player.frames.read(), worker: triggerWorker });
  const languageData = createLanguageData({ bridge });
  const capture = createCaptureServices({ bridge, settings, sources, clips, notices, library, selection: runServices.selection, player });
  return { bridge, db, settings, lists, sources, clips, notices, dialogs, usage, cli, library, ...runServices, player, exporter, triggerWorker, updates, editor, capture, languageData };
}
