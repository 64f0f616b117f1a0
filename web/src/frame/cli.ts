// Command-line options, read from the shell once the page has mounted.
import { createSignal, onMount, type Accessor } from "solid-js";
import type { Bridge, CliMatch } from "../bridge";
import { errorText } from "../errors";
import { logger } from "../log";
import { orderedIds } from "../storage/ids";
import type { SettingsStore } from "../storage/settings";
import type { SourceStore } from "../storage/sources";

const log = logger("cli");

export interface CommandLine {
  // Set by the command line; the unattended run acts on them (clips area).
  autoStartRequested: Accessor<boolean>;
  closeWhenFinishedRequested: Accessor<boolean>;
  // True once apply() has run every handler (inputs replaced, configuration chosen).
  applied: Accessor<boolean>;
  // Runs the handler of every option that was given; a failing handler is logged and the
  // next one runs.
  apply(matches: Record<string, CliMatch>): Promise<void>;
}

export interface CommandLineDeps {
  settings: SettingsStore;
  sources: SourceStore;
  bridge: Pick<Bridge, "invoke" | "windowLabel">;
}

export function createCommandLine({ settings, sources, bridge }: CommandLineDeps): CommandLine {
  const [autoStartRequested, setAutoStartRequested] = createSignal(false);
  const [closeWhenFinishedRequested, setCloseWhenFinishedRequested] = createSignal(false);
  const [applied, setApplied] = createSignal(false);

  const handlers: [string, (value: unknown) => Promise<void> | void][] = [
    [
      "input",
      async (value) => {
        const paths = (Array.isArray(value) ? value : [value]).map(String);
        log.info(`--input ${paths.join(",")}`);
        await sources.clear();
        // The run takes the inputs in the list's order, which is the order of their ids.
        const ids = orderedIds(paths.length);
        for (const [i, path] of paths.entries()) await sources.add({ id: ids[i]!, type: "file", path, transcode: false });
      },
    ],
    [
      "output",
      (value) => {
        log.info(`--output ${value}`);
        settings.set("folder", String(value));
      },
    ],
    [
      "config",
      (value) => {
        log.info(`--config ${value}`);
        settings.set("selectedConfigId", String(value));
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
        settings.set("autoExport", true);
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
        await bridge.invoke("shell.window.minimize", { label: bridge.windowLabel() ?? "main" });
      },
    ],
  ];

  return {
    autoStartRequested,
    closeWhenFinishedRequested,
    applied,
    async apply(matches) {
      for (const [name, handler] of handlers) {
        const match = matches[name];
        if (!match || match.occurrences === 0) continue;
        try {
          await handler(match.value);
        } catch (err) {
          const e = err instanceof Error ? err : new Error(errorText(err));
          log.error(e.message, e.stack);
        }
      }
      setApplied(true);
    },
  };
}

// Effect module (inside the shell only).
export function onCLI(app: { bridge: Bridge; cli: CommandLine }): void {
  if (!app.bridge.insideShell()) return;
  onMount(() => {
    app.bridge
      .invoke("shell.cli.matches", {})
      .then(app.cli.apply)
      .catch((err: unknown) => log.error(errorText(err)));
  });
}
