import { Toaster } from "solid-toast";
import { useApp } from "../app/context";
import { ClipsPanel } from "../clips/ClipsPanel";
import { ExportPanel } from "../clips/ExportPanel";
import { ConfigsPanel } from "../library/ConfigsPanel";
import { StatusLine } from "../run/StatusLine";
import { InputsPanel } from "../sources/InputsPanel";
import { PlayerView } from "../player/Player";
import { BandOverlay } from "../editor/BandOverlay";
import { CropOverlay } from "../editor/CropOverlay";
import { EditorPanel } from "../editor/EditorPanel";
import { DialogHost } from "./DialogHost";
import { EffectsRoot } from "./EffectsRoot";
import { TopBar } from "./TopBar";
import { UpdatePanel } from "../updates/UpdatePanel";

export function Layout() {
  const { lists, settings } = useApp();
  const sources = lists.sources;
  const capturing = () => sources.items.some((s) => s.type === "screen-capture");
  return (
    <div class="layout" classList={{ "trigger-panel-open": settings.get("selectedTriggerId") !== undefined }}>
      <Toaster position="bottom-center" />
      <DialogHost />
      <UpdatePanel />
      <BandOverlay />
      <TopBar />
      <main class="columns">
        <div class="column left">
          <InputsPanel />
          <ConfigsPanel />
        </div>
        <div class="column middle" classList={{ capturing: capturing() }}>
          <PlayerView>
            <CropOverlay />
          </PlayerView>
          <StatusLine />
          <EditorPanel />
        </div>
        <div class="column right">
          <ClipsPanel />
          <ExportPanel />
        </div>
      </main>
      <EffectsRoot />
    </div>
  );
}
