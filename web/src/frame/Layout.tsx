import { Toaster } from "solid-toast";
import { liveLists } from "../storage/live";
import { settings } from "../storage/settings";
import { ClipsPanel } from "../clips/ClipsPanel";
import { ExportPanel } from "../clips/ExportPanel";
import { ConfigsPanel } from "../library/ConfigsPanel";
import { DialogHost } from "./dialogs";
import { EffectsRoot } from "./EffectsRoot";
import { TopBar } from "./TopBar";

export function Layout() {
  const sources = liveLists().sources;
  const capturing = () => sources.items.some((s) => s.type === "screen-capture");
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
          <div class="player" />
          <div class="status-line" />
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
