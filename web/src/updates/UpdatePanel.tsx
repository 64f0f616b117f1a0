import { Match, Show, Switch } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { logger } from "../log";
import { WEBSITE } from "../version";
import "./updates.css";

const log = logger("updater");

export function UpdatePanel() {
  const app = useApp();
  const updates = app.updates;
  const shown = () => !["checking", "up-to-date", "skipped"].includes(updates.status());
  const openSite = () => {
    void app.bridge.invoke("shell.opener.open", { target: WEBSITE }).catch((err: unknown) => log.error(errorText(err)));
  };
  return (
    <Show when={shown()}>
      <section class="update-panel" aria-label="Update">
        <h2>
          <Show when={updates.manifest()} fallback="Could not check for updates">
            {(m) => `Update Available: ${m().version}`}
          </Show>
        </h2>
        <Switch>
          <Match when={updates.status() === "update-available"}>
            <div class="update-actions">
              <button type="button" class="primary" onClick={() => void updates.install()}>
                Update
              </button>
              <button type="button" onClick={() => updates.skip()}>
                Skip for now
              </button>
            </div>
          </Match>
          <Match when={updates.status() === "updating"}>
            <p>Downloading...</p>
            <progress class="update-progress" />
          </Match>
          <Match when={updates.status() === "error"}>
            <p>An error occurred while updating:</p>
            <pre class="update-error">{updates.error()}</pre>
            <p>Please download the latest version from our website and install it by hand.</p>
            <div class="update-actions">
              <a href={WEBSITE} onClick={(e) => (e.preventDefault(), openSite())}>
                Open site
              </a>
              <button type="button" onClick={() => updates.skip()}>
                Dismiss
              </button>
            </div>
          </Match>
          <Match when={updates.status() === "updated"}>
            <p>Update successful</p>
            <div class="update-actions">
              <button type="button" class="primary" onClick={() => void updates.relaunch()}>
                Relaunch
              </button>
            </div>
          </Match>
        </Switch>
      </section>
    </Show>
  );
}
