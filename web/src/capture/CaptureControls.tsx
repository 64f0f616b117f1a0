// The top bar's capture controls: Record, Replay buffer, Autoclip and "Clip last <n>s".
// Shown while the player shows a live capture.
import { Show } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { logger } from "../log";

const log = logger("capture");

export function CaptureControls() {
  const app = useApp();
  const capture = app.capture;
  const n = () => app.settings.get("replayBufferDuration");
  // Failures show as a notice and in the log.
  const act = (f: () => Promise<unknown>) => () => {
    f().catch((err: unknown) => {
      log.error(errorText(err));
      app.notices.error(errorText(err));
    });
  };
  return (
    <Show when={capture.live()}>
      <div class="capture-controls">
        <button
          type="button"
          class="capture-record"
          classList={{ active: capture.recording() }}
          title={capture.recording() ? "Recording is active. Click to stop." : "Start recording a video to disk."}
          onClick={act(capture.toggleRecording)}
        >
          <Show when={capture.recording()} fallback="Record">
            Recording <span class="stop">Stop</span>
          </Show>
        </button>
        <button
          type="button"
          class="capture-replay"
          classList={{ active: capture.replayBufferOn() }}
          title={capture.replayBufferOn() ? "Click to stop Replay Buffer." : `Record a rolling ${n()} second window.`}
          onClick={act(capture.toggleReplayBuffer)}
        >
          {capture.replayBufferOn() ? "Replay Buffer On" : "Start Replay Buffer"}
        </button>
        <button
          type="button"
          class="capture-autoclip"
          classList={{ active: capture.autoclipOn() }}
          title={capture.autoclipOn() ? "Click to turn off Autoclip." : "Automatically detect clips in realtime."}
          onClick={act(capture.toggleAutoclip)}
        >
          {capture.autoclipOn() ? "Autoclip Active" : "Autoclip"}
        </button>
        <Show when={capture.replayBufferOn()}>
          <button
            type="button"
            class="capture-clip-last"
            title={`Save the last ${n()} seconds from the Replay Buffer.`}
            onClick={act(async () => {
              await capture.saveReplayClip();
              app.notices.success("Replay clip saved");
            })}
          >
            Clip last {n()}s
          </button>
        </Show>
      </div>
    </Show>
  );
}
