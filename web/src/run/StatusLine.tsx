import { Show } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { statusText } from "./status";
import "./run.css";

// Under the player: the current input's progress bar and the run's status text, and the
// choice between the clips timeline and the stats graph.
export function StatusLine() {
  const { run, selection, lists, sources, settings, library } = useApp();
  const clips = lists.clips;
  const progress = () => {
    const input = run.currentInput();
    return (input && sources.states[input.id]?.progress) || 0;
  };
  // The text speaks of the selected input: its progress stays after the run has ended.
  const text = () => {
    const selected = selection.selected();
    const n = selected ? clips.items.filter((c) => c.type === "vod" && c.input.id === selected.id).length : 0;
    const p = (selected && sources.states[selected.id]?.progress) || 0;
    return statusText({ selected: selected !== undefined, status: run.jobState().status, progress: p, speed: run.speed(), clips: n });
  };
  const hasStatTracker = () => (library.loadedConfig()?.triggers ?? []).some((t) => t.parser?.type === "stat-tracker");
  const mode = () => settings.get("graphMode");
  return (
    <div class="status-line">
      <div class="status-progress" style={{ width: `${progress()}%`, opacity: progress() >= 100 ? 0.25 : 1 }} />
      <span class="status-text">{text()}</span>
      <div class="graph-mode" title={hasStatTracker() ? undefined : "No stat trackers on this config"}>
        <label>
          <input
            type="radio"
            name="graph-mode"
            value="clips-timeline"
            disabled={!hasStatTracker()}
            checked={mode() === "clips-timeline"}
            onChange={() => settings.set("graphMode", "clips-timeline")}
          />
          Clips Timeline
        </label>
        <label>
          <input
            type="radio"
            name="graph-mode"
            value="stats-graph"
            disabled={!hasStatTracker()}
            checked={mode() === "stats-graph"}
            onChange={() => settings.set("graphMode", "stats-graph")}
          />
          Stats Graph
        </label>
      </div>
    </div>
  );
}

// "Find Clips ⚡", and the stop button beside it while a run is going.
export function FindClipsButton() {
  const { run, notices } = useApp();
  const report = (action: () => Promise<unknown>) => () => void action().catch((err: unknown) => notices.error(errorText(err)));
  return (
    <div class="find-clips">
      <button
        type="button"
        class="find-clips-button"
        classList={{ primary: run.nextStepHint() === "find-clips" }}
        disabled={!run.canFindClips()}
        onClick={report(() => run.findClips())}
      >
        Find Clips ⚡
      </button>
      <Show when={run.jobState().status === "started"}>
        <button type="button" class="icon-button stop-processing" title="Stop processing" aria-label="Stop processing" onClick={report(() => run.stopProcessing())}>
          <svg class="icon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
            <rect x="6" y="6" width="12" height="12" rx="2" fill="currentColor" />
          </svg>
        </button>
      </Show>
    </div>
  );
}
