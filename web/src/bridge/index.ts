// The one typed client of the native shell's bridge. Every page module talks to the shell
// through here; nothing else reads `window.__ZELVANE__`.
import { onCleanup, onMount } from "solid-js";
import { errorText } from "../errors";
import type { CommandArgs, CommandName, CommandResult, EventMeta, EventName, Events, ShellBridge } from "./types";

export type * from "./types";

export const DESKTOP_ONLY = "This feature is only available on desktop.";

function shell(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__ZELVANE__;
}

// True when the page runs inside the desktop shell (false in a plain browser).
export function insideShell(): boolean {
  return shell() !== undefined;
}

// The label of this page's window ("main", "terminal"), or null outside the shell.
export function windowLabel(): string | null {
  return shell()?.label ?? null;
}

// The shell rejects with the error's text; callers get an Error carrying that text.
function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(errorText(reason));
}

// Calls a command of the shell. Outside the shell it rejects with the desktop-only text.
export async function invoke<K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandResult<K>> {
  const bridge = shell();
  if (!bridge) throw new Error(DESKTOP_ONLY);
  try {
    return (await bridge.invoke(name, args)) as CommandResult<K>;
  } catch (reason) {
    throw asError(reason);
  }
}

export type Unlisten = () => void;

// Subscribes to a backend event. With `target`, only events addressed to the window with
// that label are handed on; without, every delivery of the event is. Outside the shell
// nothing ever arrives and the returned function does nothing.
export type EventHandler<K extends EventName> = (payload: Events[K], meta: EventMeta) => void;

export function listen<K extends EventName>(event: K, handler: EventHandler<K>, target?: string): Unlisten {
  const bridge = shell();
  if (!bridge) return () => {};
  const id = bridge.listen(event, (payload, meta) => {
    if (target !== undefined && meta.target !== target) return;
    handler(payload as Events[K], meta);
  });
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    bridge.unlisten(id);
  };
}

// Component-scoped subscription: listens when the calling component mounts and stops
// when it is torn down. Must be called inside a component or reactive root.
export function listenBackendEvent<K extends EventName>(event: K, handler: EventHandler<K>, target?: string): void {
  let stop: Unlisten | undefined;
  onMount(() => {
    stop = listen(event, handler, target);
  });
  onCleanup(() => stop?.());
}

// Tells the shell that this page's listeners are installed, so it may deliver the events
// it has queued. Call once, after the page's root has mounted.
export function bridgeReady(): void {
  shell()?.ready();
}

// The bridge as the page's stores receive it (tests hand them a stand-in).
export interface Bridge {
  invoke: typeof invoke;
  listen: typeof listen;
  insideShell: typeof insideShell;
  windowLabel: typeof windowLabel;
}

export const shellBridge: Bridge = { invoke, listen, insideShell, windowLabel };
