// The top bar's realtime-transcoding control and its dialog.
import { Show } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import type { DialogService } from "../frame/dialogs";
import { logger } from "../log";
import type { Transcoding } from "./transcoding";

const log = logger("player");

function report(err: unknown) {
  log.error(errorText(err));
}

// Opens the dialog; "Start" turns transcoding on for the selected file.
export function openTranscodingDialog(dialogs: DialogService, transcoding: Transcoding): void {
  void dialogs.custom<boolean>(
    (close) => (
      <div class="transcoding-dialog">
        <h2>
          Realtime Transcoding <span class="tag experimental">experimental</span>
        </h2>
        <div class="dialog-body">
          <p>Use this feature for:</p>
          <ul>
            <li>Videos that fail to play back normally</li>
            <li>Uncommon encoding formats like H265 or VP9</li>
            <li>Multiple audio tracks</li>
          </ul>
          <p>How it works:</p>
          <ul>
            <li>Preview/playback in the app will be transformed into a compatible format.</li>
            <li>Source video will remain untouched.</li>
            <li>
              Clips will be taken from the <b>original source</b> video, not the transcoded preview.
            </li>
            <li>Allow for a little extra buffering on initial load/on seek to process the first chunk.</li>
          </ul>
        </div>
        <div class="dialog-actions">
          <button type="button" onClick={() => close(false)}>
            Cancel
          </button>
          <button
            type="button"
            class="primary"
            onClick={() => {
              transcoding.set(true).then(() => close(true), report);
            }}
          >
            Start
          </button>
        </div>
      </div>
    ),
    { class: "transcoding" },
  );
}

function TranscodeIcon() {
  return (
    <svg class="icon" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d="M4 7h12l-3-3M20 17H8l3 3" />
    </svg>
  );
}

// Shown only while a file is selected.
export function TranscodingControl() {
  const app = useApp();
  const t = app.player.transcoding;
  return (
    <Show when={t.file()}>
      <Show
        when={t.on()}
        fallback={
          <button
            type="button"
            class="icon-button"
            title="Realtime Transcoding"
            aria-label="Realtime Transcoding"
            onClick={() => openTranscodingDialog(app.dialogs, t)}
          >
            <TranscodeIcon />
          </button>
        }
      >
        <button type="button" class="transcoding-on" title="Stop Realtime Transcoding" onClick={() => t.set(false).catch(report)}>
          Realtime Transcoding On
        </button>
      </Show>
    </Show>
  );
}
