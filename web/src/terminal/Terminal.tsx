import { onMount } from "solid-js";
import { listenBackendEvent } from "../bridge";
import { createRing } from "./ring";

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

// The newest lines of the backend's log. Each line is one <pre>, appended as it arrives;
// the ring of rendered lines drops the oldest once it is full, so a line costs the same
// however long the log has grown.
export function Terminal() {
  const shown = createRing<HTMLPreElement>();
  let root!: HTMLDivElement;

  // Scrolls smoothly to the bottom once per frame, however many lines came in it: reading
  // the height after every line would lay the page out again for each one.
  let scrollQueued = false;
  const scrollToEnd = () => {
    if (scrollQueued) return;
    scrollQueued = true;
    requestAnimationFrame(() => {
      scrollQueued = false;
      root.scrollTo({ top: root.scrollHeight, behavior: "smooth" });
    });
  };

  const append = (line: string) => {
    const pre = document.createElement("pre");
    pre.textContent = line;
    pre.className = Object.entries(lineClasses(line))
      .filter(([, on]) => on)
      .map(([name]) => name)
      .join(" ");
    root.append(pre);
    shown.push(pre)?.remove();
    scrollToEnd();
  };

  // The first line goes in before the listener starts, so it stays first.
  onMount(() => append(FIRST_LINE));
  listenBackendEvent("log", (line) => append(String(line)));
  return <div class="terminal" ref={root} />;
}
