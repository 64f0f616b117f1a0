// The crop rectangles drawn over the video: the selected trigger's, or every enabled
// trigger's while none is selected. A rectangle is moved by dragging it and resized by
// dragging one of its edges; pressing it selects its trigger. While the colour picker is
// on, a click anywhere on the video picks the colour there instead.
import { createMemo, For, onCleanup, Show } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { logger } from "../log";
import type { StoredTrigger } from "../storage/types";
import { bottomCentre } from "./bands";
import { anyEdge, cropBox, edgeCursor, grabbedEdges, labelFlipped, movedBox, resizedBox, type Box, type Edges } from "./geometry";

const log = logger("editor");

interface Drag {
  pointerId: number;
  x0: number;
  y0: number;
  start: Box;
  edges: Edges;
}

function CropRect(props: { trigger: StoredTrigger; layer: () => HTMLElement | undefined }) {
  const { editor } = useApp();
  // eslint-disable-next-line solid/reactivity -- a rectangle belongs to one trigger for its life: its id is read once
  const id = props.trigger.id;
  let el: HTMLDivElement | undefined;
  let drag: Drag | undefined;

  const box = createMemo(() => cropBox(props.trigger.cropFunction!));
  const selected = () => editor.selectedTriggerId() === id;

  onCleanup(editor.bands.register(`${id}-crop-crop`, "source", () => bottomCentre(el)));

  const grabbed = (e: PointerEvent) => {
    const r = el!.getBoundingClientRect();
    return grabbedEdges(e.clientX - r.left, e.clientY - r.top, r.width, r.height);
  };

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0 || !el) return;
    e.preventDefault();
    e.stopPropagation();
    // Pressing a rectangle selects its trigger, so what the drag changes is kept.
    if (!selected()) editor.select(id);
    el.setPointerCapture(e.pointerId);
    drag = { pointerId: e.pointerId, x0: e.clientX, y0: e.clientY, start: box(), edges: grabbed(e) };
  };

  const onPointerMove = (e: PointerEvent) => {
    if (!el) return;
    if (!drag || drag.pointerId !== e.pointerId) {
      el.style.cursor = edgeCursor(grabbed(e));
      return;
    }
    const layer = props.layer()?.getBoundingClientRect();
    if (!layer || layer.width === 0 || layer.height === 0) return;
    // Pointer travel in percent of the video's size.
    const dx = ((e.clientX - drag.x0) / layer.width) * 100;
    const dy = ((e.clientY - drag.y0) / layer.height) * 100;
    const next = anyEdge(drag.edges) ? resizedBox(drag.start, drag.edges, dx, dy) : movedBox(drag.start, dx, dy);
    editor.setCropBox(id, next);
  };

  const onPointerEnd = (e: PointerEvent) => {
    if (drag?.pointerId !== e.pointerId) return;
    drag = undefined;
    if (el?.hasPointerCapture(e.pointerId)) el.releasePointerCapture(e.pointerId);
  };

  return (
    <div
      ref={el}
      class="crop-rect"
      classList={{ selected: selected() }}
      data-trigger-id={id}
      style={{ left: `${box().left}%`, top: `${box().top}%`, width: `${box().width}%`, height: `${box().height}%` }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
    >
      <span class="crop-label" classList={{ flipped: labelFlipped(box()) }}>
        {id}
      </span>
    </div>
  );
}

export function CropOverlay() {
  const app = useApp();
  const { editor, library, notices } = app;
  let layer: HTMLDivElement | undefined;

  const shown = createMemo(() => {
    const triggers = (library.loadedConfig()?.triggers ?? []).filter((t) => t.cropFunction);
    const id = editor.selectedTriggerId();
    return id === undefined ? triggers.filter((t) => t.enabled) : triggers.filter((t) => t.id === id);
  });

  const pick = (e: MouseEvent) => {
    const r = layer?.getBoundingClientRect();
    if (!r) return;
    editor
      .pickColour(e.clientX - r.left, e.clientY - r.top, r.width, r.height)
      .then((c) => log.info(`picked rgb(${c.r}, ${c.g}, ${c.b})`))
      .catch((err: unknown) => {
        log.error("colour picker:", errorText(err));
        notices.error(`Could not pick a colour: ${errorText(err)}`);
      })
      .finally(() => editor.setPicking(false));
  };

  // Escape leaves the picker.
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && editor.picking()) editor.setPicking(false);
  };
  window.addEventListener("keydown", onKey);
  onCleanup(() => window.removeEventListener("keydown", onKey));

  return (
    <div ref={layer} class="crop-overlay">
      <For each={shown()}>{(t) => <CropRect trigger={t} layer={() => layer} />}</For>
      <Show when={editor.picking()}>
        <div class="colour-pick-layer" title="Click the colour to pick" onClick={pick} />
      </Show>
    </div>
  );
}
