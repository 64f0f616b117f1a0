// The connectors between the editor's pieces, drawn over the whole window and recomputed
// on every animation frame (the pieces move as the window scrolls and resizes).
import { createEffect, For, onCleanup } from "solid-js";
import { useApp } from "../app/context";
import { bandPath } from "./geometry";

export function BandOverlay() {
  const { editor } = useApp();
  const bands = editor.bands;
  const paths = new Map<string, SVGPathElement>();

  const draw = () => {
    for (const [id, path] of paths) {
      const ends = bands.points(id);
      if (ends) {
        path.setAttribute("d", bandPath(ends[0], ends[1]));
        path.removeAttribute("visibility");
      } else {
        path.setAttribute("visibility", "hidden");
      }
    }
  };

  // The loop runs only while some band has both ends.
  let frame: number | undefined;
  const loop = () => {
    draw();
    frame = requestAnimationFrame(loop);
  };
  const stop = () => {
    if (frame !== undefined) cancelAnimationFrame(frame);
    frame = undefined;
  };
  createEffect(() => {
    if (bands.ids().length > 0) {
      if (frame === undefined) loop();
    } else {
      stop();
    }
  });
  onCleanup(stop);

  return (
    <svg class="band-overlay" aria-hidden="true">
      <For each={bands.ids()}>
        {(id) => (
          <path
            data-band={id}
            visibility="hidden"
            ref={(el) => {
              paths.set(id, el);
              onCleanup(() => paths.get(id) === el && paths.delete(id));
            }}
          />
        )}
      </For>
    </svg>
  );
}
