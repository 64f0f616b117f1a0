import { createMemo, For, Show } from "solid-js";
import { useApp } from "../app/context";
import type { AppServices } from "../app/services";
import { errorText } from "../errors";
import { showDesktopOnlyDialog } from "../frame/DesktopOnly";
import { Icon } from "../frame/icons";
import type { SettingsStore } from "../storage/settings";
import type { StoredSource } from "../storage/types";
import { rowView } from "../run/status";
import { isValidUrl } from "./urls";
import "./inputs.css";

// Line icons of the input rows, drawn in the current text colour.
const ROW_ICONS = {
  file: "M6 3h8l4 4v14H6zM14 3v4h4",
  link: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
  live: "M12 12h.01M8.5 8.5a5 5 0 0 0 0 7M15.5 8.5a5 5 0 0 1 0 7M5.6 5.6a9 9 0 0 0 0 12.8M18.4 5.6a9 9 0 0 1 0 12.8",
  screen: "M3 4h18v12H3zM8 20h8M12 16v4",
  close: "M6 6l12 12M18 6L6 18",
} as const;

export function LineIcon(props: { name: keyof typeof ROW_ICONS }) {
  return (
    <svg class="icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={ROW_ICONS[props.name]} />
    </svg>
  );
}

const rowIcon = (s: StoredSource): keyof typeof ROW_ICONS =>
  s.type === "file" ? "file" : s.type === "screen-capture" ? "screen" : s.type === "hls" && !s.vod ? "live" : "link";

const EXAMPLES: [string, string][] = [
  ["Live Twitch channels", "https://www.twitch.tv/channelname"],
  ["Twitch VODs", "https://www.twitch.tv/videos/1234567890"],
  ["Any HLS playlist", "https://example.com/stream/playlist.m3u8"],
  ["A video URL", "https://example.com/videos/match.mp4"],
];

function AddFromUrlForm(props: { settings: SettingsStore; close: (url?: string) => void }) {
  const text = () => props.settings.get("addFromUrl");
  const invalid = () => text() !== "" && !isValidUrl(text());
  return (
    <div class="add-url-form">
      <h2>Add videos from URL</h2>
      <div class="supported">
        <span>Supported sources:</span>
        <ul>
          <For each={EXAMPLES}>
            {([what, example]) => (
              <li>
                {what} <span class="mono example">{example}</span>
              </li>
            )}
          </For>
        </ul>
      </div>
      <label class="field">
        <input
          type="text"
          name="url"
          placeholder="Insert link"
          classList={{ invalid: invalid() }}
          value={text()}
          onInput={(e) => props.settings.set("addFromUrl", e.currentTarget.value)}
        />
        <Show when={invalid()}>
          <small class="field-error">Invalid URL</small>
        </Show>
      </label>
      <div class="dialog-actions">
        <button type="button" onClick={() => props.close()}>
          Cancel
        </button>
        <button type="button" class="primary" disabled={!isValidUrl(text())} onClick={() => props.close(text())}>
          Add
        </button>
      </div>
    </div>
  );
}

export async function openAddFromUrl({ bridge, dialogs, settings, inputs, notices }: AppServices): Promise<void> {
  if (!bridge.insideShell()) return showDesktopOnlyDialog(dialogs);
  const url = await dialogs.custom<string>((close) => <AddFromUrlForm settings={settings} close={close} />);
  if (!url) return;
  try {
    await inputs.addFromUrl(url);
  } catch (err) {
    notices.error(errorText(err));
  }
}

// Runs an action of a button; a failure becomes an error notice.
const reporter = (app: AppServices) => (action: () => Promise<unknown>) => () =>
  void action().catch((err: unknown) => app.notices.error(errorText(err)));

function InputRow(props: { source: StoredSource }) {
  const app = useApp();
  const { run, selection, inputs } = app;
  const report = reporter(app);
  const clips = app.lists.clips;
  const state = () => app.sources.states[props.source.id];
  const view = createMemo(() => {
    const s = props.source;
    const n = clips.items.filter((c) => c.type === "vod" && c.input.id === s.id).length;
    try {
      return rowView(s, state(), {
        status: run.jobState().status,
        processing: run.currentInput()?.id === s.id,
        clips: n,
        failed: run.failures[s.id] !== undefined,
      });
    } catch (err) {
      return { label: s.id, status: errorText(err), error: true };
    }
  });
  const progress = () => state()?.progress ?? 0;
  const select = () => {
    const s = props.source;
    if (s.type === "screen-capture" && !state()?.stream && !state()?.nativeCapture) report(() => inputs.renewCapture(s))();
    else selection.select(s);
  };
  return (
    <li
      class="input-row"
      classList={{ selected: selection.selected()?.id === props.source.id, error: view().error, done: view().status.startsWith("Done") }}
      title={run.failures[props.source.id] ?? (props.source.type === "file" ? props.source.path : undefined)}
      onClick={select}
    >
      <div class="row-progress" style={{ width: `${progress()}%`, opacity: progress() >= 100 ? 0 : 0.1 }} />
      <LineIcon name={rowIcon(props.source)} />
      <div class="row-text">
        <span class="row-label">{view().label}</span>
        <span class="row-status">{view().status}</span>
      </div>
      <button
        type="button"
        class="icon-button remove"
        title="Remove input"
        aria-label="Remove input"
        onClick={(e) => {
          e.stopPropagation();
          // eslint-disable-next-line solid/reactivity -- read inside this click handler, at the click
          report(() => inputs.remove(props.source.id))();
        }}
      >
        <LineIcon name="close" />
      </button>
    </li>
  );
}

export function InputsPanel() {
  const app = useApp();
  const { run, inputs } = app;
  const report = reporter(app);
  const list = app.lists.sources;
  const shell = app.bridge.insideShell();
  return (
    <section class="panel inputs-panel">
      <header>
        <h2>{shell ? "Input Videos" : "Record"}</h2>
        <div class="tools">
          <Show when={list.items.length > 0}>
            <button type="button" class="icon-button" title="Clear" aria-label="Clear" onClick={report(() => inputs.clearAll())}>
              <Icon name="trash" />
            </button>
          </Show>
        </div>
      </header>
      <div class="input-actions">
        <Show when={shell}>
          <button
            type="button"
            class="add-videos"
            classList={{ primary: run.nextStepHint() === "add-videos" }}
            onClick={report(() => inputs.openAddVideos())}
          >
            Add Videos
          </button>
        </Show>
        <button type="button" class="screen-capture" onClick={report(() => inputs.startScreenCapture())}>
          Screen Capture
        </button>
        <button type="button" class="add-url" onClick={() => void openAddFromUrl(app)}>
          Add from URL
        </button>
      </div>
      <Show when={shell}>
        <p class="drop-note">Or drag-and-drop here!</p>
      </Show>
      <ul class="input-rows">
        <For each={list.items}>{(source) => <InputRow source={source} />}</For>
      </ul>
      <Show when={inputs.dragging()}>
        <div class="drop-zone" role="dialog">
          <div>Drop files here to import them</div>
        </div>
      </Show>
    </section>
  );
}
