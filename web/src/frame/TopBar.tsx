import { Show } from "solid-js";
import { useApp } from "../app/context";
import { CaptureControls } from "../capture/CaptureControls";
import { TranscodingControl } from "../player/TranscodingControl";
import { PRODUCT, VERSION } from "../version";
import { Icon, Logo } from "./icons";
import { openSettings } from "./Settings";

export function TopBar() {
  const app = useApp();
  const settings = app.settings;
  return (
    <header class="top-bar">
      <div class="brand">
        <Logo />
        <span class="title">{PRODUCT}</span>
        <span class="version">v{VERSION}</span>
        <span class="tag beta">Beta</span>
        <button type="button" class="icon-button" title="Reload this page" aria-label="Reload this page" onClick={() => location.reload()}>
          <Icon name="reload" />
        </button>
      </div>
      <div class="centre">
        <CaptureControls />
        <Show when={settings.get("selectedTriggerId") !== undefined}>
          <button type="button" onClick={() => settings.set("selectedTriggerId", undefined)}>
            Close Trigger Panel
          </button>
        </Show>
      </div>
      <div class="end">
        <TranscodingControl />
        <button type="button" class="icon-button" title="Settings" aria-label="Settings" onClick={() => openSettings(app)}>
          <Icon name="settings" />
        </button>
      </div>
    </header>
  );
}
