// The 9:16 frame of a filled short, drawn over the player while a clip plays in "Shorts"
// mode: dragging it sideways sets where that clip's crop sits (kept with the clip).
import { createMemo, createSignal, Show } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import type { VodClip } from "../storage/types";
import { isActive } from "./playback";
import { clampCrop, draggedCrop, shortsFrame } from "./shortsFrame";

export function ShortsFrame() {
  const app = useApp();
  const { settings, selection } = app;
  const player = app.player.player;
  const clip = createMemo(() =>
    app.lists.clips.items.find((c): c is VodClip => c.type === "vod" && isActive(c, selection.selected(), player.currentTime())),
  );
  // The position while a drag is under way (stored when it ends).
  const [dragging, setDragging] = createSignal<number | undefined>();
  const position = () => dragging() ?? clip()?.cropX;
  const frame = () => shortsFrame(player.aspectRatio(), position());
  const shown = () => settings.get("saveMode") === "shorts" && settings.get("shortsFraming") === "fill" && clip() !== undefined;
  let el: HTMLDivElement | undefined;
  let drag: { pointerId: number; x0: number; start: number; width: number; id: string } | undefined;

  const onPointerDown = (e: PointerEvent) => {
    const c = clip();
    const layer = el?.parentElement?.getBoundingClientRect();
    if (e.button !== 0 || !el || !c || !layer || layer.width === 0) return;
    e.preventDefault();
    e.stopPropagation();
    el.setPointerCapture(e.pointerId);
    drag = { pointerId: e.pointerId, x0: e.clientX, start: clampCrop(c.cropX), width: layer.width, id: c.id };
    setDragging(drag.start);
  };
  const onPointerMove = (e: PointerEvent) => {
    if (!drag || drag.pointerId !== e.pointerId) return;
    setDragging(draggedCrop(drag.start, (e.clientX - drag.x0) / drag.width, player.aspectRatio()));
  };
  const onPointerUp = (e: PointerEvent) => {
    if (!drag || drag.pointerId !== e.pointerId) return;
    const { id } = drag;
    const cropX = dragging();
    drag = undefined;
    if (cropX !== undefined)
      app.clips
        .update(id, { cropX })
        .catch((err: unknown) => app.notices.error(errorText(err)))
        .finally(() => setDragging(undefined));
    else setDragging(undefined);
  };

  return (
    <Show when={shown() && frame()}>
      {(f) => (
        <>
          <div class="shorts-dim" style={{ left: "0", width: `${f().left}%` }} />
          <div class="shorts-dim" style={{ left: `${f().left + f().width}%`, right: "0" }} />
          <div
            ref={el}
            class="shorts-frame"
            title="Drag to choose what the short shows"
            style={{ left: `${f().left}%`, width: `${f().width}%` }}
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={onPointerUp}
          >
            <span class="shorts-frame-label">9:16</span>
          </div>
        </>
      )}
    </Show>
  );
}
