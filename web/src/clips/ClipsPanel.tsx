// The list of found clips: play, trim by whole seconds, save, delete.
import { createEffect, createMemo, createSignal, For, onCleanup, Show } from "solid-js";
import { useApp } from "../app/context";
import type { AppServices } from "../app/services";
import { errorText } from "../errors";
import type { Clip, VodClip } from "../storage/types";
import { ClipIcon } from "./icons";
import { formatHms } from "./names";
import { isActive, playClip, playedFraction } from "./playback";
import { trimLimits, trimmed, type Edge } from "./trim";
import "./clips.css";

const clipLength = (clip: Clip) => Math.round(clip.type === "vod" ? clip.end - clip.start : clip.duration);

async function askClearClips(app: AppServices): Promise<void> {
  const ok = await app.dialogs.confirm({
    title: "Clear clips",
    children: "Are you sure you want to delete all current clips?",
    confirmLabel: "Clear",
  });
  if (!ok) return;
  await app.clips.clear();
  app.selection.applyDefault();
}

async function askDeleteClip(app: AppServices, clip: Clip): Promise<void> {
  const ok = await app.dialogs.confirm({ title: "Delete clip", children: "Are you sure you want to delete this clip?", confirmLabel: "Delete" });
  if (!ok) return;
  const { selection } = app;
  const selected = selection.selected();
  await app.clips.delete(clip.id);
  if (selected?.type === "clip" && selected.clipId === clip.id) selection.applyDefault();
}

function TrimRow(props: { clip: VodClip; edge: Edge; label: string }) {
  const app = useApp();
  const duration = () => app.sources.states[props.clip.input.id]?.duration;
  const limits = createMemo(() => trimLimits(props.clip, duration()));
  const move = (delta: 1 | -1) => {
    const range = trimmed(props.clip, props.edge, delta, duration());
    if (range) app.clips.update(props.clip.id, range).catch((err: unknown) => app.notices.error(errorText(err)));
  };
  const value = () => (props.edge === "start" ? props.clip.start : props.clip.end);
  const minusOk = () => (props.edge === "start" ? limits().startMinus : limits().endMinus);
  const plusOk = () => (props.edge === "start" ? limits().startPlus : limits().endPlus);
  return (
    <div class={`trim ${props.edge}`}>
      <span class="trim-label">{props.label}</span>
      <button type="button" class="icon-button trim-minus" title={`${props.label} −1 s`} aria-label={`${props.label} minus one second`} disabled={!minusOk()} onClick={() => move(-1)}>
        <ClipIcon name="minus" size={14} />
      </button>
      <span class="mono time">{formatHms(value())}</span>
      <button type="button" class="icon-button trim-plus" title={`${props.label} +1 s`} aria-label={`${props.label} plus one second`} disabled={!plusOk()} onClick={() => move(1)}>
        <ClipIcon name="plus" size={14} />
      </button>
    </div>
  );
}

function ClipRow(props: { clip: Clip; index: number }) {
  const app = useApp();
  const { selection, exporter, notices } = app;
  const player = app.player.player;
  const active = createMemo(() => isActive(props.clip, selection.selected(), player.currentTime()));
  const [fill, setFill] = createSignal(0);

  // While active, follow the playhead every animation frame; afterwards the bar empties.
  createEffect(() => {
    if (!active()) {
      setFill(0);
      return;
    }
    let frame = requestAnimationFrame(function tick() {
      const video = player.video();
      setFill(playedFraction(props.clip, video ? video.currentTime : player.currentTime()));
      frame = requestAnimationFrame(tick);
    });
    onCleanup(() => cancelAnimationFrame(frame));
  });

  // A play waiting for its input to load is given up with the row.
  let giveUpPlay = () => {};
  onCleanup(() => giveUpPlay());
  const play = () => void (giveUpPlay = playClip(props.clip, active(), selection, player));

  const save = () => {
    const c = props.clip;
    const done = c.type === "vod" ? exporter.saveClip(c) : exporter.downloadReplayClip(c);
    done.catch((err: unknown) => notices.error(errorText(err)));
  };

  return (
    <li class="clip-row" classList={{ active: active() }} data-clip-id={props.clip.id}>
      <div class="clip-head">
        <span class="position">#{props.index + 1}</span>
        <span class="tag trigger">{props.clip.type === "vod" ? props.clip.triggerId : props.clip.type}</span>
        <Show when={props.clip.type === "vod" && props.clip.robust}>
          <span class="tag robust" title="Found by the robust reading only" aria-label="Found by the robust reading only">
            R
          </span>
        </Show>
        <span class="length">{clipLength(props.clip)}s</span>
        <span class="spacer" />
        <Show
          when={active() && !player.paused()}
          fallback={
            <button type="button" class="icon-button play" title="Play Clip" aria-label="Play Clip" onClick={play}>
              <ClipIcon name="play" />
            </button>
          }
        >
          <button type="button" class="icon-button pause" title="Pause Clip" aria-label="Pause Clip" onClick={() => player.video()?.pause()}>
            <ClipIcon name="pause" />
          </button>
        </Show>
      </div>
      <div class="thumb-bar" aria-hidden="true">
        <div class="thumb-fill" style={{ width: `${fill() * 100}%` }} />
      </div>
      <Show when={props.clip.type === "vod" ? (props.clip as VodClip) : undefined}>
        {(clip) => (
          <div class="trims">
            <TrimRow clip={clip()} edge="start" label="Start:" />
            <TrimRow clip={clip()} edge="end" label="End:" />
          </div>
        )}
      </Show>
      <div class="clip-actions">
        <button type="button" class="save" onClick={save}>
          <ClipIcon name="save" size={14} /> Save
        </button>
        <button type="button" class="go-to-trigger" disabled>
          <ClipIcon name="trigger" size={14} /> Go to trigger
        </button>
        <button type="button" class="delete" onClick={() => void askDeleteClip(app, props.clip).catch((err: unknown) => notices.error(errorText(err)))}>
          <ClipIcon name="trash" size={14} /> Delete
        </button>
      </div>
    </li>
  );
}

export function ClipsPanel() {
  const app = useApp();
  const { selection, run, notices } = app;
  const clips = () => app.lists.clips.items;
  const count = () => clips().length;
  // "Add Clip" for a selected file or stream recording (the run owns the action).
  const canAdd = () => {
    const s = selection.selected();
    return app.capture.replayBufferOn() || (!!s && (s.type === "file" || (s.type === "hls" && s.vod)));
  };
  const addDisabled = () => {
    const s = selection.selected();
    return s?.type === "file" && !!app.sources.states[s.id]?.error;
  };
  const addClip = () => {
    // While the replay buffer runs on a capture, the clip is the replay window.
    const capturing = app.capture.replayBufferOn() && selection.selected()?.type === "screen-capture";
    (capturing ? app.capture.saveReplayClip() : run.addManualClip()).catch((err: unknown) => notices.error(errorText(err)));
  };
  return (
    <section class="panel clips-panel">
      <header>
        <h2>
          Clips <Show when={count() > 0}>({count()})</Show>
        </h2>
        <div class="tools">
          <Show when={canAdd()}>
            <button type="button" class="icon-button add-clip" title="Add Clip" aria-label="Add Clip" disabled={addDisabled()} onClick={addClip}>
              <ClipIcon name="add" size={18} />
            </button>
          </Show>
          <Show when={count() > 0}>
            <button type="button" class="icon-button clear-clips" title="Clear Clips" aria-label="Clear Clips" onClick={() => void askClearClips(app).catch((err: unknown) => notices.error(errorText(err)))}>
              <ClipIcon name="clear" size={18} />
            </button>
          </Show>
        </div>
      </header>
      <Show when={count() > 0} fallback={<p class="empty-note">Your clips will appear here.</p>}>
        <ol class="clip-list">
          <For each={clips()}>{(clip, i) => <ClipRow clip={clip} index={i()} />}</For>
        </ol>
      </Show>
    </section>
  );
}
