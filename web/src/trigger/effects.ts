// onTriggerWorker: keeps the trigger worker in step with the page. The enabled "ocr"
// triggers of the loaded configuration become its subscriptions, edits of the selected
// trigger reach it at once, the "Language" and "numTesseractWorkers" settings reach its
// recogniser pool, and the player's frames are fed to it while it has triggers to run.
import { createEffect, on, onCleanup, type Accessor } from "solid-js";
import { errorText } from "../errors";
import type { LoadedConfig } from "../library/library";
import { logger } from "../log";
import type { FrameSource } from "../player/frames";
import type { Source, StoredTrigger } from "../storage/types";
import type { TriggerWorkerClient } from "./client";
import { POOL_SIZE } from "./pool";
import type { ClipNotification } from "./types";

const log = logger("trigger worker");

// Frames fed a second: the loops read the newest once a second; the editor's previews
// redraw on every animation frame and want more.
export const FEED_PER_SECOND = 2;
export const PREVIEW_FEED_PER_SECOND = 10;

export interface TriggerWorkerEffectsDeps {
  worker: TriggerWorkerClient;
  loadedConfig: Accessor<LoadedConfig | undefined>;
  selectedTriggerId: Accessor<string | undefined>;
  language: Accessor<string>;
  // The "numTesseractWorkers" setting.
  workers: Accessor<number>;
  // Processor count (navigator.hardwareConcurrency).
  cores: number;
  frames: FrameSource;
  selected: Accessor<Source | undefined>;
}

// The recogniser pool's size for the "numTesseractWorkers" setting, kept within what the
// settings panel offers: 1 to the processor count minus 1 (a stored value from another
// machine may be larger). A value that is no number gives POOL_SIZE, within the same bounds.
export function poolSize(setting: unknown, cores: number): number {
  const wanted = setting == null ? NaN : Math.floor(Number(setting));
  const n = Number.isFinite(wanted) ? wanted : POOL_SIZE;
  return Math.max(1, Math.min(n, cores - 1));
}

const isOcr = (t: StoredTrigger) => t.ai?.type === "ocr";
// A plain copy (no store proxies) that can be posted to the worker.
const plain = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

export function triggerWorkerEffects(deps: TriggerWorkerEffectsDeps): void {
  const { worker } = deps;
  const fail = (what: string) => (err: unknown) => log.error(`${what}: ${errorText(err)}`);

  // The subscriptions: the configuration, and which of its triggers are enabled "ocr" ones.
  const enabledOcr = () => {
    const config = deps.loadedConfig();
    return config?.triggers.filter((t) => t.enabled && isOcr(t)) ?? [];
  };
  const listKey = () => {
    const config = deps.loadedConfig();
    return `${config?.id ?? ""}|${enabledOcr().map((t) => t.id).join(",")}`;
  };
  createEffect(
    on(listKey, () => {
      const triggers = enabledOcr().map(plain);
      // Nothing to run and no worker yet: it is not started for an empty list.
      if (triggers.length === 0 && !worker.started()) return;
      worker.setTriggersInWorker(triggers).catch(fail("set triggers"));
    }),
  );

  // The selected trigger, on any change of any of its fields.
  createEffect(() => {
    const id = deps.selectedTriggerId();
    const trigger = id === undefined ? undefined : deps.loadedConfig()?.triggers.find((t) => t.id === id);
    if (!trigger || !isOcr(trigger)) return;
    const copy = plain(trigger);
    if (!worker.started()) return;
    worker.updateTriggerInWorker(copy).catch(fail("update trigger"));
  });

  // The recogniser pool, with the "Language" setting and its size, once the worker runs.
  createEffect(() => {
    const language = deps.language();
    const count = poolSize(deps.workers(), deps.cores);
    if (!worker.started()) return;
    worker.initTesseractInWorker(language, count).catch(fail("start the recognisers"));
  });

  // Frames: while the selection shows something and there are triggers to run.
  createEffect(() => {
    const origin = deps.frames.origin();
    const selectedId = deps.selected()?.id;
    const active = enabledOcr().length > 0;
    const perSecond = worker.previewing() ? PREVIEW_FEED_PER_SECOND : FEED_PER_SECOND;
    if (!origin || !selectedId || !active) return;
    let size: { width: number; height: number } | undefined;
    let ended = false;
    const stop = deps.frames.subscribe(
      async (frame) => {
        if (ended) {
          frame.bitmap.close();
          return;
        }
        try {
          // A new size is a new stream for the worker: crops are computed against it.
          if (!size || size.width !== frame.width || size.height !== frame.height) {
            size = { width: frame.width, height: frame.height };
            await worker.setFrameStreamInWorker(frame.width, frame.height);
          }
          await worker.setFrameInWorker(frame.bitmap, frame.time);
        } catch (err) {
          frame.bitmap.close();
          fail("feed a frame")(err);
        }
      },
      { perSecond },
    );
    onCleanup(() => {
      ended = true;
      stop();
      if (size) worker.clearVideoStreamInWorker().catch(fail("end the stream"));
    });
  });
}

// The effect module, over the page's services.
export function onTriggerWorker(app: {
  triggerWorker: TriggerWorkerClient;
  library: { loadedConfig(): LoadedConfig | undefined };
  settings: {
    accessor(key: "selectedTriggerId"): Accessor<string | undefined>;
    accessor(key: "language"): Accessor<string>;
    accessor(key: "numTesseractWorkers"): Accessor<number>;
    set(key: "selectedTriggerId", value: string | undefined): void;
  };
  player: { player: { frames: FrameSource } };
  selection: { selected: Accessor<Source | undefined> };
}): void {
  triggerWorkerEffects({
    worker: app.triggerWorker,
    loadedConfig: () => app.library.loadedConfig(),
    selectedTriggerId: app.settings.accessor("selectedTriggerId"),
    language: app.settings.accessor("language"),
    workers: app.settings.accessor("numTesseractWorkers"),
    cores: (typeof navigator !== "undefined" && navigator.hardwareConcurrency) || 2,
    frames: app.player.player.frames,
    selected: app.selection.selected,
  });

  // A handle for looking at the worker from outside the page's code (the end-to-end tests,
  // a developer's console): readiness, the selected trigger's latest reading, the clips,
  // and choosing the selected trigger (as the editor does).
  if (typeof window !== "undefined") {
    const clips: ClipNotification[] = [];
    app.triggerWorker.onClip((n) => void clips.push(n));
    (window as { zelvaneTriggerWorker?: unknown }).zelvaneTriggerWorker = {
      selectTrigger: (id: string) => app.settings.set("selectedTriggerId", id),
      state: () => ({
        started: app.triggerWorker.started(),
        readiness: app.triggerWorker.ocrReadiness(),
        latest: app.triggerWorker.latestRecognition() ?? null,
        clips: [...clips],
      }),
    };
  }
}
