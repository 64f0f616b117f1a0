// The export panel: save mode (with the framing and caption of shorts), progress of the
// running export, "Save Clips", and "Cancel" while shorts are written.
import { Show } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { InsideShell } from "../frame/DesktopOnly";
import { openTerminal } from "../frame/terminal";
import { progressText } from "./export";
import { ClipIcon } from "./icons";

function ModeButton(props: { mode: "separate-clips" | "single-montage" | "shorts"; label: string; icon: "film" | "layers" | "phone" }) {
  const { settings } = useApp();
  const chosen = () => settings.get("saveMode") === props.mode;
  return (
    <button type="button" role="radio" aria-checked={chosen()} class={`mode ${props.mode}`} classList={{ chosen: chosen() }} onClick={() => settings.set("saveMode", props.mode)}>
      <ClipIcon name={props.icon} /> {props.label}
    </button>
  );
}

// How shorts are framed and captioned; remembered in the page's settings.
function ShortsOptions() {
  const { settings } = useApp();
  return (
    <div class="shorts-options">
      <label class="field">
        <span>Framing</span>
        <select
          class="shorts-framing"
          value={settings.get("shortsFraming")}
          onChange={(e) => settings.set("shortsFraming", e.currentTarget.value === "fit" ? "fit" : "fill")}
        >
          <option value="fill">Fill (crop)</option>
          <option value="fit">Fit (blurred background)</option>
        </select>
      </label>
      <Show when={settings.get("shortsFraming") === "fill"}>
        <p class="shorts-hint">Drag the 9:16 frame over the player to choose what a clip's short shows.</p>
      </Show>
      <label class="field">
        <span>Caption</span>
        <select
          class="shorts-caption"
          value={settings.get("shortsCaption")}
          onChange={(e) => settings.set("shortsCaption", e.currentTarget.value as "none" | "trigger" | "text")}
        >
          <option value="none">None</option>
          <option value="trigger">Trigger name</option>
          <option value="text">Text that was read</option>
        </select>
      </label>
    </div>
  );
}

export function ExportPanel() {
  const app = useApp();
  const { exporter, run, notices } = app;
  const clips = () => app.lists.clips.items;
  const progress = exporter.progress;
  const busy = () => exporter.running() || (progress()?.done === false && !exporter.failure());
  const save = () =>
    exporter.exportClips().catch((err: unknown) => {
      if (!exporter.cancelled()) notices.error(errorText(err));
    });
  const saveTimeline = () =>
    exporter
      .exportTimeline()
      .then((path) => path && notices.success(`Timeline saved to ${path}`))
      .catch((err: unknown) => notices.error(errorText(err)));
  return (
    <InsideShell fallback={null}>
      <section class="panel export-panel">
        <header>
          <h2>Export</h2>
          <div class="tools">
            <button type="button" class="icon-button terminal" title="Terminal" aria-label="Terminal" onClick={() => openTerminal(app.bridge.invoke).catch((err: unknown) => notices.error(errorText(err)))}>
              <ClipIcon name="terminal" size={18} />
            </button>
          </div>
        </header>
        <div class="modes" role="radiogroup" aria-label="Save mode">
          <ModeButton mode="separate-clips" label="Separate clips" icon="film" />
          <ModeButton mode="single-montage" label="Single montage" icon="layers" />
          <ModeButton mode="shorts" label="Shorts" icon="phone" />
        </div>
        <Show when={app.settings.get("saveMode") === "shorts"}>
          <ShortsOptions />
        </Show>
        <Show when={progress() && (busy() || exporter.failure()) ? progress() : undefined}>
          {(p) => (
            <div class="export-progress" classList={{ failed: !!exporter.failure() }}>
              <span class="progress-text">{progressText(p())}</span>
              <progress max={p().total} value={p().curIndex + (p().curProgress || 0)} />
            </div>
          )}
        </Show>
        <Show when={exporter.running() && app.settings.get("saveMode") === "shorts"}>
          <button type="button" class="cancel-export danger" onClick={() => exporter.cancel().catch((err: unknown) => notices.error(errorText(err)))}>
            Cancel
          </button>
        </Show>
        <Show when={exporter.cancelled() && !exporter.running()}>
          <p class="export-cancelled">Cancelled</p>
        </Show>
        <Show when={!exporter.cancelled() && exporter.failure()}>{(text) => <p class="export-error" role="alert">{text()}</p>}</Show>
        <Show when={!busy()}>
          <Show when={progress()?.done && !exporter.failure()}>
            <p class="export-success">Success</p>
          </Show>
          <button
            type="button"
            class="save-clips"
            classList={{ primary: run.nextStepHint() === "save-clips" }}
            disabled={clips().length === 0}
            onClick={save}
          >
            Save Clips
          </button>
          <button type="button" class="export-timeline" disabled={clips().length === 0} title="OpenTimelineIO, Final Cut Pro XML or CMX 3600 EDL" onClick={saveTimeline}>
            <ClipIcon name="timeline" /> Export timeline
          </button>
        </Show>
      </section>
    </InsideShell>
  );
}
