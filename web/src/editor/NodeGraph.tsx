// The node graph of a text-recognition trigger: Crop → Filter → Text Recognition → Clip,
// with the worker's live previews of the crop and the filter, what the worker last read,
// and whether that would make a clip. Mounted afresh for every selected trigger, so each
// trigger gets preview canvases of its own.
import { createMemo, createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { logger } from "../log";
import type { StoredTrigger } from "../storage/types";
import { centre, type BandEnd } from "./bands";
import { cropBox, cropToPixels, pannedBox } from "./geometry";
import { EditorIcon } from "./icons";
import { optionMark, pickerStatus } from "./language-data";
import { offeredLanguages, searchLanguages, languageOf } from "./languages";
import { indicatorText, matchState } from "./match";

const log = logger("editor");

const shown = (v: number | string | undefined) => (v === undefined || v === "" ? "" : String(Math.round(Number(v) * 100) / 100));

// A number field whose every keystroke sets the value (the setter clamps it); leaving the
// field shows the value as kept.
function NumberField(props: { label: string; value: number | string | undefined; min?: number; max?: number; step?: number; onValue(v: number): void; class?: string }) {
  return (
    <label class={`number-field ${props.class ?? ""}`}>
      <span>{props.label}</span>
      <input
        type="number"
        min={props.min}
        max={props.max}
        step={props.step ?? "any"}
        value={shown(props.value)}
        onInput={(e) => {
          const text = e.currentTarget.value;
          const v = Number(text);
          if (text !== "" && Number.isFinite(v)) props.onValue(v);
        }}
        onBlur={(e) => (e.currentTarget.value = shown(props.value))}
      />
    </label>
  );
}

// A small round connector of a node, one end of a band.
function Port(props: { band: string; end: BandEnd; class: string }) {
  const { editor } = useApp();
  let el: HTMLSpanElement | undefined;
  // eslint-disable-next-line solid/reactivity -- a port is one end of one band for its life: registered once
  onCleanup(editor.bands.register(props.band, props.end, () => centre(el)));
  return <span ref={el} class={`port ${props.class}`} />;
}

function Node(props: { title: string; class: string; children: JSX.Element; ports: JSX.Element }) {
  return (
    <section class={`graph-node ${props.class}`}>
      {props.ports}
      <h3>{props.title}</h3>
      <div class="node-body">{props.children}</div>
    </section>
  );
}

// Hands an on-screen canvas to the worker, which draws into it from then on. A canvas can
// be handed over only once.
function handOver(kind: "crop" | "filter", canvas: HTMLCanvasElement, send: (c: OffscreenCanvas) => Promise<void>): void {
  if (typeof canvas.transferControlToOffscreen !== "function") {
    log.warn(`no off-screen canvases here: the ${kind} preview stays empty`);
    return;
  }
  let offscreen: OffscreenCanvas;
  try {
    offscreen = canvas.transferControlToOffscreen();
  } catch (err) {
    log.error(`already transferred ${kind} canvas`, errorText(err));
    return;
  }
  send(offscreen).catch((err: unknown) => log.error(`${kind} preview:`, errorText(err)));
}

function CropNode(props: { trigger: StoredTrigger; canvas: (c: HTMLCanvasElement) => void }) {
  const { editor, library } = useApp();
  // eslint-disable-next-line solid/reactivity -- a node belongs to one trigger for its life: its id is read once
  const id = props.trigger.id;
  const crop = () => props.trigger.cropFunction!;
  let last: { pointerId: number; x: number; y: number } | undefined;

  // Dragging the preview pans the crop against the drag, slowly.
  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    (e.currentTarget as Element).setPointerCapture(e.pointerId);
    last = { pointerId: e.pointerId, x: e.clientX, y: e.clientY };
  };
  const onPointerMove = (e: PointerEvent) => {
    if (last?.pointerId !== e.pointerId) return;
    const r = (e.currentTarget as Element).getBoundingClientRect();
    editor.setCropBox(id, pannedBox(cropBox(crop()), e.clientX - last.x, e.clientY - last.y, r.width, r.height));
    last = { pointerId: e.pointerId, x: e.clientX, y: e.clientY };
  };
  const onPointerEnd = () => (last = undefined);

  return (
    <Node
      title="Crop"
      class="crop-node"
      ports={
        <>
          <Port band={`${id}-crop-crop`} end="dest" class="port-top" />
          <Port band={`${id}-crop-filter`} end="source" class="port-right" />
        </>
      }
    >
      <div class="preview">
        <canvas
          ref={props.canvas}
          class="crop-preview"
          title="Drag to pan the crop"
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerEnd}
          onPointerCancel={onPointerEnd}
        />
      </div>
      <div class="fields">
        <NumberField label="X" value={crop().x} min={0} max={100} onValue={(x) => library.setCrop(id, { x })} />
        <NumberField label="Y" value={crop().y} min={0} max={100} onValue={(y) => library.setCrop(id, { y })} />
        <NumberField label="W" value={crop().width} min={0} max={100} onValue={(width) => library.setCrop(id, { width })} />
        <NumberField label="H" value={crop().height} min={0} max={100} onValue={(height) => library.setCrop(id, { height })} />
      </div>
    </Node>
  );
}

function FilterNode(props: { trigger: StoredTrigger; canvas: (c: HTMLCanvasElement) => void }) {
  const { editor, library } = useApp();
  // eslint-disable-next-line solid/reactivity -- a node belongs to one trigger for its life: its id is read once
  const id = props.trigger.id;
  const filter = () => {
    const f = props.trigger.filters?.[0];
    return f?.type === "threshold" ? f : undefined;
  };
  return (
    <Node
      title="Filter"
      class="filter-node"
      ports={
        <>
          <Port band={`${id}-crop-filter`} end="dest" class="port-left" />
          <Port band={`${id}-filter-parse`} end="source" class="port-right" />
        </>
      }
    >
      <div class="preview">
        <canvas ref={props.canvas} class="filter-preview" />
      </div>
      <Show when={filter()} fallback={<p class="muted">No colour filter on this trigger.</p>}>
        {(f) => (
          <>
            <div class="threshold">
              <input
                type="range"
                min={0}
                max={128}
                step={1}
                aria-label="Threshold"
                value={f().threshold}
                onInput={(e) => library.setFilter(id, { threshold: Number(e.currentTarget.value) })}
              />
              <NumberField label="Sensitivity" value={f().threshold} min={0} max={128} step={1} onValue={(threshold) => library.setFilter(id, { threshold })} />
            </div>
            <div class="rgb-head">
              <span class="rgb-label">RGB</span>
              <span class="swatch" title={`rgb(${f().r}, ${f().g}, ${f().b})`} style={{ background: `rgb(${f().r}, ${f().g}, ${f().b})` }} />
              <button
                type="button"
                class="icon-button eyedropper"
                classList={{ active: editor.picking() }}
                title={editor.picking() ? "Click the video to pick its colour (Escape cancels)" : "Pick the colour from the video"}
                aria-label="Pick colour"
                aria-pressed={editor.picking()}
                onClick={() => editor.setPicking(!editor.picking())}
              >
                <EditorIcon name="eyedropper" />
              </button>
            </div>
            <div class="rgb">
              <NumberField label="R" class="channel" value={f().r} min={0} max={255} step={1} onValue={(r) => library.setFilter(id, { r })} />
              <NumberField label="G" class="channel" value={f().g} min={0} max={255} step={1} onValue={(g) => library.setFilter(id, { g })} />
              <NumberField label="B" class="channel" value={f().b} min={0} max={255} step={1} onValue={(b) => library.setFilter(id, { b })} />
            </div>
          </>
        )}
      </Show>
    </Node>
  );
}

function LanguagePicker() {
  const { settings, languageData } = useApp();
  const languages = createMemo(() => offeredLanguages(languageData.installed() ?? []));
  const [open, setOpen] = createSignal(false);
  const [query, setQuery] = createSignal("");
  const current = () => languageOf(settings.get("language"));
  const options = () => searchLanguages(languages(), query());
  const status = () => pickerStatus(current().code, languageData.state(current().code));
  onMount(() => void languageData.refresh());
  let input: HTMLInputElement | undefined;
  const choose = (code: string) => {
    settings.set("language", code);
    setOpen(false);
    input?.blur();
    // Native jobs need the data; fetching it now shows its progress here rather than
    // holding up the next Find Clips.
    if (languageData.state(code).kind === "missing") void languageData.download(code);
  };
  return (
    <div class="language">
      <label>
        <span>Language</span>
        <div class="picker upwards" classList={{ open: open() }}>
          <input
            ref={input}
            role="combobox"
            aria-label="Language"
            aria-expanded={open()}
            placeholder="Select language..."
            value={open() ? query() : `${current().flag} ${current().name}`}
            onFocus={() => (setQuery(""), setOpen(true))}
            onInput={(e) => setQuery(e.currentTarget.value)}
            onBlur={() => setTimeout(() => setOpen(false), 150)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && options()[0]) choose(options()[0]!.code);
              if (e.key === "Escape") input?.blur();
            }}
          />
          <Show when={open()}>
            <ul role="listbox" class="picker-options">
              <For each={options()}>
                {(l) => {
                  const mark = () => optionMark(languageData.state(l.code));
                  return (
                    <li role="option" data-code={l.code} aria-selected={l.code === current().code} onMouseDown={(e) => (e.preventDefault(), choose(l.code))}>
                      <span class="flag">{l.flag}</span>
                      <span class="title">{l.name}</span>
                      <span class="count mono">{l.code}</span>
                      <span class="data-mark" data-state={languageData.state(l.code).kind} title={mark()?.title}>
                        {mark()?.text ?? ""}
                      </span>
                    </li>
                  );
                }}
              </For>
            </ul>
          </Show>
        </div>
      </label>
      <Show when={status().jobs}>
        {(jobs) => (
          <div class="language-status" data-state={jobs().kind} role={jobs().kind === "failed" ? "alert" : "status"}>
            <span class="text">{jobs().text}</span>
            <Show when={jobs().kind === "downloading"}>
              {/* Without a known size the bar has no value: it shows activity only. */}
              <Show when={jobs().percent !== undefined} fallback={<progress max={100} />}>
                <progress max={100} value={jobs().percent} />
              </Show>
            </Show>
            <Show when={jobs().action}>
              {(action) => (
                <button type="button" class="small" onClick={() => void languageData.download(current().code)}>
                  {action()}
                </button>
              )}
            </Show>
          </div>
        )}
      </Show>
      <Show when={status().preview}>{(text) => <p class="language-preview-note">{text()}</p>}</Show>
    </div>
  );
}

function RecognitionNode(props: { trigger: StoredTrigger }) {
  const app = useApp();
  const { editor } = app;
  const player = app.player.player;
  // eslint-disable-next-line solid/reactivity -- a node belongs to one trigger for its life: its id is read once
  const id = props.trigger.id;
  const recognition = () => {
    const r = editor.worker.latestRecognition();
    return r?.triggerId === id ? r : undefined;
  };
  const blocks = () => recognition()?.page.blocks ?? [];
  // The crop's size in pixels of the video shown now; the blocks are placed in it.
  const viewBox = createMemo(() => {
    void player.readyState();
    void player.aspectRatio();
    const v = player.video();
    const crop = props.trigger.cropFunction;
    if (v && v.videoWidth > 0 && crop) {
      const px = cropToPixels(crop, v.videoWidth, v.videoHeight);
      return `0 0 ${px.width} ${px.height}`;
    }
    const w = Math.max(1, ...blocks().map((b) => b.bbox.x1));
    const h = Math.max(1, ...blocks().map((b) => b.bbox.y1));
    return `0 0 ${w} ${h}`;
  });
  const ready = () => editor.worker.ocrReadiness() === "ready";
  return (
    <Node
      title="Text Recognition"
      class="recognition-node"
      ports={
        <>
          <Port band={`${id}-filter-parse`} end="dest" class="port-left" />
          <Port band={`${id}-parse-clip`} end="source" class="port-right" />
        </>
      }
    >
      <div class="recognised">
        <Show when={blocks().length > 0} fallback={<pre class="recognised-text">{recognition()?.text ?? ""}</pre>}>
          <svg viewBox={viewBox()} aria-label="Recognized text" role="img" preserveAspectRatio="xMidYMid meet">
            <For each={blocks()}>
              {(b) => (
                <text transform={`translate(${b.bbox.x0}, ${b.bbox.y1})`} font-size={String(b.bbox.y1 - b.bbox.y0)}>
                  {b.text}
                </text>
              )}
            </For>
          </svg>
        </Show>
      </div>
      <Show when={ready() && recognition()}>
        {(r) => (
          <div class="recognition-stats">
            <span class="time">{Math.round(r().time)} ms</span>
            <span class="confidence">{Math.round(r().page.confidence)}%</span>
            <div class="confidence-bar" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(r().page.confidence)}>
              <div style={{ width: `${Math.min(100, Math.max(0, r().page.confidence))}%` }} />
            </div>
          </div>
        )}
      </Show>
      <LanguagePicker />
    </Node>
  );
}

function ClipNode(props: { trigger: StoredTrigger }) {
  const { editor, library } = useApp();
  // eslint-disable-next-line solid/reactivity -- a node belongs to one trigger for its life: its id is read once
  const id = props.trigger.id;
  const reading = () => {
    const r = editor.worker.latestRecognition();
    return r?.triggerId === id ? r : undefined;
  };
  const state = createMemo(() => {
    const r = reading();
    return matchState(props.trigger, r?.text, r && { pattern: r.pattern, matched: r.matched });
  });
  const seconds = (set: (v: number) => void) => (e: FocusEvent) => {
    const input = e.currentTarget as HTMLInputElement;
    const v = Number(input.value);
    // A clip cannot reach back or on by a negative time.
    if (input.value !== "" && Number.isFinite(v)) set(Math.max(0, v));
  };
  return (
    <Node title="Clip" class="clip-node" ports={<Port band={`${id}-parse-clip`} end="dest" class="port-left" />}>
      <div class="match" classList={{ matches: state().matches }} data-match={indicatorText(state())}>
        <Show when={state().matches}>
          <EditorIcon name="tick" />
        </Show>
        {indicatorText(state())}
      </div>
      <Show when={props.trigger.parser}>
        {(parser) => (
          <label class="pattern">
            <span>Regex or text to match:</span>
            <textarea rows={2} spellcheck={false} class="mono" value={parser().regex} onInput={(e) => library.setRegex(id, e.currentTarget.value)} />
            <Show when={state().error}>
              <span class="field-error" role="alert">
                {state().error}
              </span>
            </Show>
            <Show when={state().warning}>
              <span class="field-warning" role="status">
                {state().warning}
              </span>
            </Show>
          </label>
        )}
      </Show>
      <div class="seconds">
        <label>
          <span>Start</span>
          <input type="number" min={0} step="any" value={props.trigger.secondsBefore ?? ""} onBlur={seconds((v) => library.setSecondsBefore(id, v))} />
          <span>seconds before</span>
        </label>
        <label>
          <span>End</span>
          <input type="number" min={0} step="any" value={props.trigger.secondsAfter ?? ""} onBlur={seconds((v) => library.setSecondsAfter(id, v))} />
          <span>seconds after</span>
        </label>
      </div>
    </Node>
  );
}

// The graph of one "ocr" trigger. Its previews are handed to the worker when it mounts;
// when it goes (another trigger selected, or none), the worker is told to drop them and
// to run the trigger in the background again.
export function NodeGraph(props: { trigger: StoredTrigger }) {
  const { editor } = useApp();
  // eslint-disable-next-line solid/reactivity -- a node belongs to one trigger for its life: its id is read once
  const id = props.trigger.id;
  const worker = editor.worker;
  let cropCanvas: HTMLCanvasElement | undefined;
  let filterCanvas: HTMLCanvasElement | undefined;

  onMount(() => {
    if (cropCanvas) handOver("crop", cropCanvas, (c) => worker.setCropCanvasInWorker(id, c));
    if (filterCanvas) handOver("filter", filterCanvas, (c) => worker.setFilterCanvasInWorker(id, c));
    worker.setModeInWorker(id, "preview").catch((err: unknown) => log.error(`preview of ${id}:`, errorText(err)));
  });
  onCleanup(() => {
    editor.setPicking(false);
    const settle = (what: string) => (err: unknown) => log.warn(`${what} of ${id}:`, errorText(err));
    worker.setModeInWorker(id, "background").catch(settle("background mode"));
    worker.setCropCanvasInWorker(id).catch(settle("dropping the crop preview"));
    worker.setFilterCanvasInWorker(id).catch(settle("dropping the filter preview"));
  });

  return (
    <div class="node-graph" data-trigger-id={id}>
      <CropNode trigger={props.trigger} canvas={(c) => (cropCanvas = c)} />
      <FilterNode trigger={props.trigger} canvas={(c) => (filterCanvas = c)} />
      <RecognitionNode trigger={props.trigger} />
      <ClipNode trigger={props.trigger} />
    </div>
  );
}
