import type { Bridge } from "../bridge";
import { PRODUCT, VERSION } from "../version";

export const TERMINAL_LABEL = "terminal";

// Shows the terminal window, creating it the first time. Desktop only.
export async function openTerminal(invoke: Bridge["invoke"]): Promise<void> {
  if (await invoke("shell.window.show", { label: TERMINAL_LABEL })) return;
  await invoke("shell.window.create", {
    label: TERMINAL_LABEL,
    url: "terminal/index.html",
    title: `${PRODUCT} v${VERSION} - Terminal`,
    width: 800,
    height: 600,
    center: true,
    visible: true,
  });
}
