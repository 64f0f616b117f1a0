import { Toaster } from "solid-toast";
import { liveLists } from "../storage/live";
import { settings } from "../storage/settings";
import { ConfigsPanel } from "../library/ConfigsPanel";
import { PlayerView } from "../player/Player";
import { openTranscodingDialog } from "../player/TranscodingControl";
import { openLink, playerServices, removePlayerSource } from "../player/wiring";
import { sourceStates } from "../storage/sources";
import { DialogHost } from "./dialogs";
import { EffectsRoot } from "./EffectsRoot";
import { TopBar } from "./TopBar";

export function Layout() {
  const sources = liveLists().sources;
  const capturing = () => sources.items.some((s) => s.type === "screen-capture");
  const player = playerServices();
  return (
    <div class="layout" classList={{ "trigger-panel-open": settings().get("selectedTriggerId") !== undefined }}>
      <Toaster position="bottom-center" />
      <DialogHost />
      <TopBar />
      <main class="columns">
        <div class="column left">
          <section class="panel inputs-panel" />
          <ConfigsPanel />
        </div>
        <div class="column middle" classList={{ capturing: capturing() }}>
          <PlayerView
            player={player.player}
            selected={player.selected}
            sourceStates={sourceStates}
            removeSource={removePlayerSource}
            openTranscodingDialog={() => openTranscodingDialog(player.transcoding)}
            openLink={openLink}
          />
          <div class="status-line" />
        </div>
        <div class="column right">
          <section class="panel clips-panel" />
          <section class="panel export-panel" />
        </div>
      </main>
      <EffectsRoot />
    </div>
  );
}
