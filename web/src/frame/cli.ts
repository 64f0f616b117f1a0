// Command-line options, read from the shell once the page has mounted.
import { createSignal, onMount } from "solid-js";
import { insideShell, invoke, windowLabel, type CliMatch } from "../bridge";
import { logger } from "../log";
import { newId } from "../storage/ids";
import { settings } from "../storage/settings";
import { addSource, clearSources } from "../storage/sources";

const log = logger("cli");

// Set by the command line; the unattended run (clips area) acts on them.
export const [autoStartRequested, setAutoStartRequested] = createSignal(false);
export const [closeWhenFinishedRequested, setCloseWhenFinishedRequested] = createSignal(false);
// True once every option's handler has run (inputs replaced, configuration chosen).
export const [commandLineApplied, setCommandLineApplied] = createSignal(false);

const HANDLERS: [string, (value: unknown) => Promise<void> | void][] = [
  [
    "input",
    async (value) => {
      const paths = (Array.isArray(value) ? value : [value]).map(String);
      log.info(`--input ${paths.join(",")}`);
      await clearSources();
      for (const path of paths) await addSource({ id: newId(), type: "file", path, transcode: false });
    },
  ],
  [
    "output",
    (value) => {
      log.info(`--output ${value}`);
      settings().set("folder", String(value));
    },
  ],
  [
    "config",
    (value) => {
      log.info(`--config ${value}`);
      settings().set("selectedConfigId", String(value));
    },
  ],
  [
    "auto-start",
    () => {
      log.info("--auto-start");
      setAutoStartRequested(true);
    },
  ],
  [
    "auto-export",
    () => {
      log.info("--auto-export");
      settings().set("autoExport", true);
    },
  ],
  [
    "close-when-finished",
    () => {
      log.info("--close-when-finished");
      setCloseWhenFinishedRequested(true);
    },
  ],
  [
    "minimized",
    async () => {
      log.info("--minimized");
      await invoke("shell.window.minimize", { label: windowLabel() ?? "main" });
    },
  ],
];

// Runs the handler of every option that was given; a failing handler is logged and the
// next one runs.
export async function applyCommandLine(matches: Record<string, CliMatch>): Promise<void> {
  for (const [name, handler] of HANDLERS) {
    const match = matches[name];
    if (!match || match.occurrences === 0) continue;
    try {
      await handler(match.value);
    } catch (err) {
      const e = err instanceof Error ? err : new Error(String(err));
      log.error(e.message, e.stack);
    }
  }
}

// Effect module (inside the shell only).
export function onCLI(): void {
  if (!insideShell()) return;
  onMount(() => {
    invoke("shell.cli.matches", {})
      .then(applyCommandLine)
      .catch((err: unknown) => log.error(err instanceof Error ? err.message : err))
      .finally(() => setCommandLineApplied(true));
  });
}
