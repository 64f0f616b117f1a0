// The editor's preview of a trigger: while the trigger is in preview mode, its crop and
// filter canvases (which the editor shows) are drawn again from the newest frame on every
// animation frame. The reading loop then reads what the preview drew last.
import { drawCrop, drawFilter } from "./drawing";
import type { EngineLog, EngineState, Subscription } from "./state";

export interface PreviewDeps {
  state: EngineState;
  log: EngineLog;
  // The next animation frame (a short timer where the worker has none).
  animationFrame(f: () => void): void;
}

export interface Previews {
  // Starts the preview loops of `sub`; they end when it leaves preview mode, when the
  // stream is replaced, when it is unsubscribed, or when start is called for it again.
  start(sub: Subscription): void;
}

export function createPreviews(deps: PreviewDeps): Previews {
  const { state, log } = deps;
  return {
    start(sub) {
      const stream = state.stream();
      if (!stream) return;
      const token = ++sub.previewToken;
      const live = () => sub.mode === "preview" && sub.previewToken === token && state.stream()?.id === stream.id && state.subscribed(sub);
      const loop = (draw: (s: Subscription) => void) => {
        const frame = () => {
          if (!live()) return;
          try {
            draw(sub);
          } catch (err) {
            log.error(err instanceof Error ? err.message : err);
          }
          deps.animationFrame(frame);
        };
        deps.animationFrame(frame);
      };
      loop((s) => drawCrop(s, state.frame(), state.stream()));
      loop(drawFilter);
    },
  };
}
