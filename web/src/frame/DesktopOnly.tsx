import { Show, type JSX } from "solid-js";
import { DESKTOP_ONLY, insideShell } from "../bridge";
import { WEBSITE } from "../version";
import type { DialogService } from "./dialogs";

export function DesktopOnlyNotice() {
  return (
    <div class="desktop-only">
      <h3>{DESKTOP_ONLY}</h3>
      <p>
        Download the desktop program from <a href={WEBSITE} target="_blank" rel="noreferrer">{WEBSITE.replace("https://", "")}</a> to use
        it.
      </p>
    </div>
  );
}

export function showDesktopOnlyDialog(dialogs: DialogService): Promise<void> {
  return dialogs
    .custom<void>((close) => (
      <>
        <DesktopOnlyNotice />
        <div class="dialog-actions">
          <button type="button" onClick={() => close()}>
            Close
          </button>
        </div>
      </>
    ))
    .then(() => undefined);
}

// Shows its children inside the desktop shell; otherwise the desktop-only notice, or
// `fallback` where a panel is simply absent outside it.
export function InsideShell(props: { children: JSX.Element; fallback?: JSX.Element | null }) {
  return (
    <Show when={insideShell()} fallback={props.fallback === undefined ? <DesktopOnlyNotice /> : props.fallback}>
      {props.children}
    </Show>
  );
}
