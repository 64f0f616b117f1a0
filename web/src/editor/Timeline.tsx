// The clips timeline under the player: a row per trigger with the clips it found on the
// selected input and the playhead, the hand-made clips' row, and the disabled triggers.
import { createMemo, For, Show } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { openAddTrigger } from "../library/ConfigsPanel";
import { logger } from "../log";
import { disabledSummary, markPlacement, timelineRows, trackDuration, type TimelineRow } from "./timeline";
import { EditorIcon } from "./icons";

const log = logger("editor");

// One trigger's row: its header (select, edit, delete, enable) and its clips on the input.
export function Row(props: { row: TimelineRow }) {
  const app = useApp();
  const { editor, library, sources, notices } = app;
  const player = app.player.player;
  const id = () => props.row.id;
  const selected = () => editor.selectedTriggerId() === id();
  // The element's duration is that of the selected input, the only one a row shows.
  const duration = createMemo(() => {
    const input = props.row.input;
    if (!input) return Infinity;
    void player.readyState();
    return trackDuration(sources.states[input.id]?.duration, player.video()?.duration);
  });
  const cursor = () => (player.currentTime() / duration()) * 100;

  const remove = (e: MouseEvent) => {
    e.stopPropagation();
    library.deleteTrigger(id()).catch((err: unknown) => notices.error(errorText(err)));
  };
  const enable = (on: boolean) => {
    library.setEnabled(id(), on);
    // Kept at once: only the selected trigger is written back after edits.
    const copy = library.plainTrigger(id());
    if (copy) library.saveTrigger(copy).catch((err: unknown) => log.error(errorText(err)));
  };

  return (
    <div class="timeline-row" classList={{ selected: selected(), disabled: !props.row.enabled, manual: props.row.manual }} data-trigger-id={id()}>
      <div
        class="row-header"
        role={props.row.manual ? undefined : "button"}
        aria-pressed={props.row.manual ? undefined : selected()}
        tabIndex={props.row.manual ? undefined : 0}
        onClick={() => {
          if (!props.row.manual) editor.toggle(id());
        }}
        onKeyDown={(e) => {
          if (props.row.manual || e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
          e.preventDefault();
          editor.toggle(id());
        }}
      >
        <span class="row-title" title={props.row.title}>
          {props.row.title}
        </span>
        <Show when={!props.row.manual}>
          <Show when={!props.row.enabled}>
            <span class="row-disabled">(disabled)</span>
          </Show>
          <span class="row-tools">
            <button
              type="button"
              class="icon-button"
              title="Edit"
              aria-label="Edit"
              onClick={(e) => {
                e.stopPropagation();
                editor.select(id());
              }}
            >
              <EditorIcon name="pencil" />
            </button>
            <button type="button" class="icon-button" title="Delete" aria-label="Delete" onClick={remove}>
              <EditorIcon name="trash" />
            </button>
            <input
              type="checkbox"
              title={props.row.enabled ? "Disable" : "Enable"}
              aria-label={props.row.enabled ? "Disable" : "Enable"}
              checked={props.row.enabled}
              onClick={(e) => e.stopPropagation()}
              onChange={(e) => enable(e.currentTarget.checked)}
            />
          </span>
        </Show>
      </div>
      <div class="row-track">
        <For each={props.row.marks}>
          {(clip) => {
            const place = () => markPlacement(clip.start, clip.end, duration());
            return <div class="clip-mark" style={{ left: `${place().left}%`, width: `${place().width}%` }} />;
          }}
        </For>
        <Show when={props.row.input}>
          <div class="playhead" style={{ left: `${cursor()}%` }} />
        </Show>
      </div>
    </div>
  );
}

export function Timeline() {
  const app = useApp();
  const { library, lists, selection, settings } = app;
  const model = createMemo(() => timelineRows(library.loadedConfig()?.triggers ?? [], lists.clips.items, selection.selected()));
  const summary = () => disabledSummary(model().disabled.length);
  return (
    <div class="timeline">
      <For each={model().rows}>{(row) => <Row row={row} />}</For>
      <Show when={settings.get("selectedConfigId") !== undefined}>
        <details
          class="disabled-triggers"
          classList={{ empty: model().disabled.length === 0 }}
          onToggle={(e) => {
            // Nothing to show: the section stays shut.
            if (model().disabled.length === 0 && e.currentTarget.open) e.currentTarget.open = false;
          }}
        >
          <summary>{summary()}</summary>
          <For each={model().disabled}>{(row) => <Row row={row} />}</For>
        </details>
        <button type="button" class="new-trigger" onClick={() => void openAddTrigger(app)}>
          New trigger
        </button>
      </Show>
    </div>
  );
}
