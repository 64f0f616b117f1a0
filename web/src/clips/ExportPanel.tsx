// The export panel: save mode, progress of the running export, "Save Clips".
import { Show } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { InsideShell } from "../frame/DesktopOnly";
import { openTerminal } from "../frame/terminal";
import { progressText } from "./export";
import { ClipIcon } from "./icons";

function ModeButton(props: { mode: "separate-clips" | "single-montage"; label: string; icon: "film" | "layers" }) {
  const { settings } = useApp();
  const chosen = () => settings.get("saveMode") === props.mode;
  return (
    <button type="button" role="radio" aria-checked={chosen()} class={`mode ${props.mode}`} classList={{ chosen: chosen() }} onClick={() => settings.set("saveMode", props.mode)}>
      <ClipIcon name={props.icon} /> {props.label}
    </button>
  );
}

export function ExportPanel() {
  const app = useApp();
  const { exporter, run, notices } = app;
  const clips = () => app.lists.clips.items;
  const progress = exporter.progress;
  const busy = () => exporter.running() || (progress()?.done === false && !exporter.failure());
  const save = () => exporter.exportClips().catch((err: unknown) => notices.error(errorText(err)));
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
        </div>
        <Show when={progress() && (busy() || exporter.failure()) ? progress() : undefined}>
          {(p) => (
            <div class="export-progress" classList={{ failed: !!exporter.failure() }}>
              <span class="progress-text">{progressText(p())}</span>
              <progress max={p().total} value={p().curIndex} />
            </div>
          )}
        </Show>
        <Show when={exporter.failure()}>{(text) => <p class="export-error" role="alert">{text()}</p>}</Show>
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
