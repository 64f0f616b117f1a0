import { createEffect, createSignal, For, on } from "solid-js";
import { listenBackendEvent } from "../bridge";

export const FIRST_LINE = "[ui] Ready. Waiting for commands from the UI.";

// Styles of a log line by its content; several can apply.
export function lineClasses(line: string): Record<string, boolean> {
  return {
    command: line.startsWith("$"),
    warning: line.includes("[warn]"),
    error: line.includes("[error]") || line.includes("[fatal]"),
    success: line.includes("[ui]"),
  };
}

export function Terminal() {
  const [lines, setLines] = createSignal<string[]>([FIRST_LINE]);
  let root: HTMLDivElement | undefined;
  listenBackendEvent("log", (line) => setLines((l) => [...l, String(line)]));
  createEffect(
    on(lines, () => {
      root?.scrollTo({ top: root.scrollHeight, behavior: "smooth" });
    }),
  );
  return (
    <div class="terminal" ref={root}>
      <For each={lines()}>{(line) => <pre classList={lineClasses(line)}>{line}</pre>}</For>
    </div>
  );
}
