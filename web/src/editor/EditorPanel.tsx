// The panel under the player: the clips timeline (or the stats graph's stand-in) while no
// trigger is selected, the selected trigger's editor while one is.
import { Match, Show, Switch } from "solid-js";
import { useApp } from "../app/context";
import { FeatureVote } from "./FeatureVote";
import "./editor.css";
import { NodeGraph } from "./NodeGraph";
import { Timeline } from "./Timeline";

function TriggerEditor(props: { id: string }) {
  const { library } = useApp();
  const trigger = () => library.loadedConfig()?.triggers.find((t) => t.id === props.id);
  const kind = () => trigger()?.ai?.type ?? "ocr";
  return (
    <Show when={trigger()}>
      {(t) => (
        <Switch fallback={<FeatureVote feature="tensorflow" />}>
          <Match when={kind() === "ocr"}>
            <NodeGraph trigger={t()} />
          </Match>
        </Switch>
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
