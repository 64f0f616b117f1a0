// Which recognition languages this machine has data for, and bringing one more: the
// "Language" picker's state. Native jobs read any language whose data the program finds or
// downloads (see the shell's "languages_installed" and "language_download" commands); the
// in-page preview reads only the languages bundled with the page.
import { createSignal, type Accessor } from "solid-js";
import type { Bridge, LanguageDownloadEvent } from "../bridge";
import { errorText } from "../errors";
import { logger } from "../log";
import { BUNDLED_LANGUAGES } from "../trigger/languages";
import { languageOf } from "./languages";

const log = logger("languages");

// One language as the picker shows it.
export type LanguageState =
  // Outside the desktop program, or before the first answer: nothing is known.
  | { kind: "unknown" }
  | { kind: "installed" }
  | { kind: "missing" }
  // `total` is null when the server announced no size.
  | { kind: "downloading"; received: number; total: number | null }
  | { kind: "failed"; message: string };

export interface LanguageData {
  // The installed codes, once the shell answered; undefined before and outside the shell.
  installed: Accessor<ReadonlySet<string> | undefined>;
  state(code: string): LanguageState;
  // Asks the shell again which languages are installed.
  refresh(): Promise<void>;
  // Brings the language's data onto this machine; settles when it is there or failed (the
  // failure is kept in `state`, not thrown). A second call while one runs joins it.
  download(code: string): Promise<void>;
}

export function createLanguageData({ bridge }: { bridge: Bridge }): LanguageData {
  const [installed, setInstalled] = createSignal<ReadonlySet<string> | undefined>();
  const [progress, setProgress] = createSignal<ReadonlyMap<string, { received: number; total: number | null }>>(new Map());
  const [failures, setFailures] = createSignal<ReadonlyMap<string, string>>(new Map());
  const running = new Map<string, Promise<void>>();

  const withEntry = <V>(map: ReadonlyMap<string, V>, code: string, value: V | undefined) => {
    const next = new Map(map);
    if (value === undefined) next.delete(code);
    else next.set(code, value);
    return next;
  };

  bridge.listen("language-download", (event: LanguageDownloadEvent) => {
    // Only the picker's own downloads are shown; a job's start reports in the run.
    if (!running.has(event.language)) return;
    setProgress((p) => withEntry(p, event.language, { received: event.received, total: event.total }));
  });

  async function refresh(): Promise<void> {
    if (!bridge.insideShell()) return;
    try {
      setInstalled(new Set(await bridge.invoke("languages_installed", {})));
    } catch (err) {
      log.error("could not list the installed languages:", errorText(err));
    }
  }

  function download(code: string): Promise<void> {
    const already = running.get(code);
    if (already) return already;
    setFailures((f) => withEntry(f, code, undefined));
    setProgress((p) => withEntry(p, code, { received: 0, total: null }));
    const name = languageOf(code).name;
    log.info(`downloading the ${name} language data (${code})`);
    const done = (async () => {
      try {
        await bridge.invoke("language_download", { language: code });
        setInstalled((s) => new Set([...(s ?? []), code]));
        log.success(`${name} language data downloaded`);
      } catch (err) {
        const message = errorText(err);
        log.error(`could not download the ${name} language data:`, message);
        setFailures((f) => withEntry(f, code, message));
      } finally {
        running.delete(code);
        setProgress((p) => withEntry(p, code, undefined));
      }
    })();
    running.set(code, done);
    return done;
  }

  function state(code: string): LanguageState {
    const p = progress().get(code);
    if (p) return { kind: "downloading", received: p.received, total: p.total };
    const failed = failures().get(code);
    if (failed !== undefined) return { kind: "failed", message: failed };
    const have = installed();
    if (!have) return { kind: "unknown" };
    return have.has(code) ? { kind: "installed" } : { kind: "missing" };
  }

  return { installed, state, refresh, download };
}

// Whole percent of a download, or undefined when its size is unknown.
export function percent(received: number, total: number | null): number | undefined {
  if (total === null || total <= 0) return undefined;
  return Math.min(100, Math.floor((received / total) * 100));
}

const megabytes = (bytes: number) => `${(bytes / 1e6).toFixed(1)} MB`;

// The picker's mark beside one option.
export function optionMark(state: LanguageState): { text: string; title: string } | undefined {
  switch (state.kind) {
    case "installed":
      return { text: "✓", title: "On this machine" };
    case "missing":
      return { text: "⤓", title: "Downloaded when chosen" };
    case "downloading": {
      const pct = percent(state.received, state.total);
      return { text: pct === undefined ? "…" : `${pct}%`, title: "Downloading" };
    }
    case "failed":
      return { text: "!", title: "Download failed" };
    default:
      return undefined;
  }
}

// The line under the picker for the chosen language: the native jobs' side (download
// progress, failure, not there yet) and the preview's (which reads English unless the
// chosen language is bundled with the page).
export interface PickerStatus {
  // What native jobs will have: absent when nothing needs saying.
  jobs?: { kind: "downloading" | "failed" | "missing"; text: string; percent?: number; action?: "Retry" | "Download" };
  // Absent when the preview reads the chosen language.
  preview?: string;
}

export function pickerStatus(code: string, state: LanguageState, bundled: readonly string[] = BUNDLED_LANGUAGES): PickerStatus {
  const name = languageOf(code).name;
  const status: PickerStatus = {};
  switch (state.kind) {
    case "downloading": {
      const pct = percent(state.received, state.total);
      status.jobs = {
        kind: "downloading",
        text:
          pct === undefined
            ? `Downloading the ${name} language data… ${megabytes(state.received)}`
            : `Downloading the ${name} language data… ${pct}% of ${megabytes(state.total ?? 0)}`,
        percent: pct,
      };
      break;
    }
    case "failed":
      status.jobs = { kind: "failed", text: `Could not download the ${name} language data: ${state.message}`, action: "Retry" };
      break;
    case "missing":
      status.jobs = { kind: "missing", text: `The ${name} language data is not on this machine yet; Find Clips downloads it.`, action: "Download" };
      break;
  }
  if (!bundled.includes(code)) {
    const readsIn = bundled.map((c) => languageOf(c).name).join(", ");
    status.preview = `The live preview reads ${readsIn}, not ${name}: only ${readsIn} is bundled with the page. Find Clips reads ${name}.`;
  }
  return status;
}
