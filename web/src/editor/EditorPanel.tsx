// The panel under the player: the clips timeline (or the stats graph's stand-in) while no
// trigger is selected, the selected trigger's editor while one is.
import { createMemo, Match, Show, Switch } from "solid-js";
import { useApp } from "../app/context";
import { FeatureVote } from "./FeatureVote";
import "./editor.css";
import { NodeGraph } from "./NodeGraph";
import { timelineRows } from "./timeline";
import { Row, Timeline } from "./Timeline";

// The selected trigger's own timeline row stays on top, so a click on it closes the editor
// as it opened it; under it the trigger's graph.
function TriggerEditor(props: { id: string }) {
  const { library, lists, selection } = useApp();
  const trigger = () => library.loadedConfig()?.triggers.find((t) => t.id === props.id);
  const kind = () => trigger()?.ai?.type ?? "ocr";
  const row = createMemo(() => {
    const t = trigger();
    if (!t) return undefined;
    const model = timelineRows([t], lists.clips.items, selection.selected());
    return model.rows[0] ?? model.disabled[0];
  });
  return (
    <Show when={trigger()}>
      {(t) => (
        <>
          <Show when={row()}>{(r) => <Row row={r()} />}</Show>
          <Switch fallback={<FeatureVote feature="tensorflow" />}>
            <Match when={kind() === "ocr"}>
              <NodeGraph trigger={t()} />
            </Match>
          </Switch>
        </>
      )}
    </Show>
  );
}

export function EditorPanel() {
  const { editor, settings } = useApp();
  return (
    <section class="editor-panel" classList={{ "graph-open": editor.selectedTriggerId() !== undefined }}>
      <Show
        when={editor.selectedTriggerId()}
        keyed
        fallback={
          <Show when={settings.get("graphMode") === "clips-timeline"} fallback={<FeatureVote feature="stats-graph" />}>
            <Timeline />
          </Show>
        }
      >
        {(id) => <TriggerEditor id={id} />}
      </Show>
    </section>
  );
}
