// The page's side of updates: asks the shell's updater for a newer version, installs it
// with the user's consent and relaunches; follows the shell's "update-status" events.
import { createSignal, onMount, type Accessor } from "solid-js";
import { listenBackendEvent, type Bridge, type UpdateManifest, type UpdateStatusEvent } from "../bridge";
import { errorText } from "../errors";
import { logger } from "../log";

const log = logger("updater");

export type UpdateStatus = "checking" | "up-to-date" | "update-available" | "updating" | "updated" | "error" | "skipped";

export interface UpdateStore {
  status: Accessor<UpdateStatus>;
  manifest: Accessor<UpdateManifest | undefined>;
  error: Accessor<string | undefined>;
  check(): Promise<void>;
  // Installs the update found by the check, then relaunches the program.
  install(): Promise<void>;
  relaunch(): Promise<void>;
  // Hides the panel until the next start.
  skip(): void;
  onStatusEvent(event: UpdateStatusEvent): void;
}

export function createUpdates({ bridge }: { bridge: Bridge }): UpdateStore {
  const [status, setStatus] = createSignal<UpdateStatus>("checking");
  const [manifest, setManifest] = createSignal<UpdateManifest | undefined>();
  const [error, setError] = createSignal<string | undefined>();

  const fail = (text: string) => {
    setError(text);
    log.error(`update error: ${text}`);
    setStatus("error");
  };

  async function relaunch(): Promise<void> {
    try {
      await bridge.invoke("update_relaunch", {});
    } catch (err) {
      fail(errorText(err));
    }
  }

  return {
    status,
    manifest,
    error,
    async check() {
      log.info("checking for update...");
      try {
        const answer = await bridge.invoke("update_check", {});
        if (answer?.shouldUpdate && answer.manifest) {
          setManifest(answer.manifest);
          log.info(`update available: ${answer.manifest.version}`, answer.manifest);
          setStatus("update-available");
        } else {
          log.success("up to date");
          setStatus("up-to-date");
        }
      } catch (err) {
        fail(errorText(err));
      }
    },
    async install() {
      log.info("updating...");
      setStatus("updating");
      try {
        await bridge.invoke("update_install", {});
      } catch (err) {
        // The shell's ERROR event has said so already, unless the install never started.
        if (status() !== "error") fail(errorText(err));
        return;
      }
      await relaunch();
    },
    relaunch,
    skip: () => setStatus("skipped"),
    onStatusEvent({ status: s, error: text }) {
      if (s === "PENDING") setStatus("updating");
      else if (s === "DONE") setStatus("updated");
      else if (s === "ERROR") fail(text ?? "unknown error");
    },
  };
}

// Inside the shell only: follows the status events for the page's lifetime and checks once.
export function onUpdate(app: { bridge: Bridge; updates: UpdateStore }): void {
  if (!app.bridge.insideShell()) return;
  listenBackendEvent("update-status", (event) => app.updates.onStatusEvent(event));
  onMount(() => void app.updates.check());
}
