import { Show } from "solid-js";
import { useApp } from "../app/context";
import type { AppServices } from "../app/services";
import { errorText } from "../errors";
import { logger } from "../log";
import type { SettingKey } from "../storage/settings";
import { FEEDBACK_BUGS_URL, FEEDBACK_SETTINGS_URL } from "../version";
import { DesktopOnlyNotice } from "./DesktopOnly";
import { Icon } from "./icons";

const log = logger("settings");

type NumberKey = Extract<SettingKey, "samplesPerSecond" | "replayBufferDuration" | "combineWindow" | "numTesseractWorkers">;

// A number field. With `onBlur` the value is stored when the field loses focus, otherwise
// on every change; text that is not a number is not stored.
function NumberField(props: { label: string; key: NumberKey; min?: number; max?: number; onBlur?: boolean }) {
  const { settings } = useApp();
  const store = (input: HTMLInputElement) => {
    const v = input.valueAsNumber;
    if (!Number.isFinite(v)) return;
    const clamped = Math.min(Math.max(v, props.min ?? -Infinity), props.max ?? Infinity);
    settings.set(props.key, clamped as never);
    input.value = String(clamped);
  };
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        type="number"
        min={props.min}
        max={props.max}
        value={settings.get(props.key) as number}
        onBlur={(e) => props.onBlur && store(e.currentTarget)}
        onChange={(e) => !props.onBlur && store(e.currentTarget)}
      />
    </label>
  );
}

function Checkbox(props: { key: "autoExport" | "combineClips" | "fastScan" | "robustReading"; children: unknown }) {
  const { settings } = useApp();
  return (
    <label class="field checkbox">
      <input type="checkbox" checked={settings.get(props.key)} onChange={(e) => settings.set(props.key, e.currentTarget.checked)} />
      <span>{props.children as never}</span>
    </label>
  );
}

async function pickFolder({ bridge, settings, notices }: AppServices): Promise<void> {
  try {
    const picked = await bridge.invoke("shell.dialog.open", { directory: true, defaultPath: settings.get("folder") || undefined });
    if (Array.isArray(picked)) throw new Error("unexpected array");
    if (picked) settings.set("folder", picked);
  } catch (err) {
    notices.error(errorText(err));
  }
}

function openLink({ bridge }: AppServices, url: string) {
  if (bridge.insideShell()) void bridge.invoke("shell.opener.open", { target: url }).catch((err: unknown) => log.error(err));
  else window.open(url, "_blank", "noopener");
}

export function SettingsPanel(props: { close: () => void }) {
  const app = useApp();
  const settings = app.settings;
  const threads = Math.max(1, (navigator.hardwareConcurrency || 2) - 1);
  return (
    <div class="settings-panel">
      <header>
        <h2>Settings</h2>
        <button type="button" class="icon-button" title="Close Settings" aria-label="Close Settings" onClick={() => props.close()}>
          <Icon name="close" />
        </button>
      </header>
      <NumberField label="How many times per second to run triggers" key="samplesPerSecond" min={0} max={999} onBlur />
      <NumberField label="Replay buffer duration (seconds)" key="replayBufferDuration" min={1} onBlur />
      <Show when={app.bridge.insideShell()} fallback={<DesktopOnlyNotice />}>
        <Checkbox key="autoExport">Auto export clips when processing is finished</Checkbox>
        <label class="field">
          <span>Auto export writes</span>
          <select value={settings.get("autoExportKind")} onChange={(e) => settings.set("autoExportKind", e.currentTarget.value as "clips")}>
            <option value="clips">Clips (separate clips, montage or shorts, as in the export panel)</option>
            <option value="otio">Timeline: OpenTimelineIO (.otio)</option>
            <option value="fcpxml">Timeline: Final Cut Pro XML (.fcpxml)</option>
            <option value="edl">Timeline: CMX 3600 EDL (.edl)</option>
          </select>
        </label>
        <div class="field">
          <span>Auto Export location</span>
          <div class="row">
            <input type="text" value={settings.get("folder")} onChange={(e) => settings.set("folder", e.currentTarget.value)} />
            <button type="button" class="icon-button" title="Choose folder" aria-label="Choose folder" onClick={() => pickFolder(app)}>
              <Icon name="folder" />
            </button>
          </div>
        </div>
        <label class="field">
          <span>Screen capture frame rate</span>
          <select
            value={String(settings.get("captureFrameRate"))}
            onChange={(e) => settings.set("captureFrameRate", e.currentTarget.value === "60" ? 60 : 30)}
          >
            <option value="30">30 frames per second</option>
            <option value="60">60 frames per second (smoother clips, more CPU)</option>
          </select>
        </label>
        <label class="field">
          <span>Screen capture source</span>
          <select
            value={settings.get("captureSource")}
            onChange={(e) => settings.set("captureSource", e.currentTarget.value === "portal" ? "portal" : "auto")}
          >
            <option value="auto">X11 screen, or the desktop portal on Wayland</option>
            <option value="portal">Desktop portal (PipeWire) whenever it is offered</option>
          </select>
        </label>
        <label class="field">
          <span>Desktop portal shares</span>
          <select
            value={settings.get("captureShare")}
            onChange={(e) => settings.set("captureShare", e.currentTarget.value === "window" ? "window" : "monitor")}
          >
            <option value="monitor">A whole monitor</option>
            <option value="window">One window</option>
          </select>
        </label>
        <Checkbox key="fastScan">
          <b>Fast scan</b>: decode videos faster by skipping B-frames (may miss banners shorter than a second)
        </Checkbox>
        <Checkbox key="robustReading">
          <b>Robust reading</b>: slower, finds more on compressed videos
        </Checkbox>
      </Show>
      <Checkbox key="combineClips">
        <b>Combine clips</b> that occur close together
      </Checkbox>
      <Show when={settings.get("combineClips")}>
        <NumberField label="Window of time to combine clips (seconds)" key="combineWindow" />
      </Show>
      <NumberField label="Number of threads for text recognition" key="numTesseractWorkers" min={1} max={threads} onBlur />
      <label class="field">
        <span>Show changelog</span>
        <select value={settings.get("changelogPreference")} onChange={(e) => settings.set("changelogPreference", e.currentTarget.value as "once")}>
          <option value="once">Once per update</option>
          <option value="always">Always</option>
          <option value="never">Never</option>
        </select>
      </label>
      <fieldset class="danger-zone">
        <legend>Danger Zone</legend>
        <button type="button" class="danger" onClick={() => confirmClearConfigs(app)}>
          Clear all custom configs
        </button>
        <button type="button" class="danger" onClick={() => confirmClearSettings(app)}>
          Clear all settings
        </button>
      </fieldset>
      <p class="links">
        <a href={FEEDBACK_SETTINGS_URL} onClick={(e) => (e.preventDefault(), openLink(app, FEEDBACK_SETTINGS_URL))}>
          Don't see what you're looking for? Request additional settings.
        </a>
        <a href={FEEDBACK_BUGS_URL} onClick={(e) => (e.preventDefault(), openLink(app, FEEDBACK_BUGS_URL))}>
          Found a bug? Report it here.
        </a>
      </p>
    </div>
  );
}

export async function confirmClearConfigs({ dialogs, library, notices }: AppServices): Promise<void> {
  const ok = await dialogs.confirm({ children: "Are you sure you want to reset all triggers and configs to their default?" });
  if (!ok) return;
  try {
    await library.clearAllCustomConfigs();
  } catch (err) {
    notices.error(errorText(err));
  }
}

export async function confirmClearSettings({ dialogs, settings }: AppServices): Promise<void> {
  const ok = await dialogs.confirm({ children: "Are you sure you want to reset all settings to their default?" });
  if (!ok) return;
  settings.clearAll();
  location.reload();
}

export function openSettings({ dialogs }: AppServices): void {
  void dialogs.custom<void>((close) => <SettingsPanel close={close} />, { class: "settings" });
}
