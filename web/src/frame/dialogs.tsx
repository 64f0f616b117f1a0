// The dialog service: one dialog slot for the whole page. Opening a dialog while another
// is open shows the new content in the same open dialog; the earlier caller then never
// gets an answer.
import { createEffect, createSignal, For, Show, type Accessor, type JSX } from "solid-js";

export interface DialogOptions {
  // The dialog opens unless this answers false, and closes when it turns false.
  isOpen?: Accessor<boolean>;
  onClose?: () => void;
  disableShowModal?: boolean;
  disableBackdropClick?: boolean;
  disableEsc?: boolean;
  class?: string;
  [attribute: string]: unknown;
}

export type DialogContent<T> = (close: (value?: T) => void) => JSX.Element;

interface Entry {
  content: DialogContent<unknown>;
  options: DialogOptions;
  resolve: (value: unknown) => void;
}

const [slot, setSlot] = createSignal<Entry | undefined>();
let element: HTMLDialogElement | undefined;
let closing: Entry | undefined;

async function closeEntry(entry: Entry, value?: unknown): Promise<void> {
  // Only the dialog currently shown can be answered, and only once.
  if (slot() !== entry || closing === entry) return;
  closing = entry;
  if (element) {
    const animations = element.getAnimations({ subtree: true });
    for (const a of animations) a.reverse();
    await Promise.all(animations.map((a) => a.finished.catch(() => undefined)));
    element.close();
  }
  entry.options.onClose?.();
  closing = undefined;
  if (slot() === entry) setSlot(undefined);
  entry.resolve(value);
}

export function custom<T>(content: DialogContent<T>, options: DialogOptions = {}): Promise<T | undefined> {
  return new Promise((resolve) => {
    setSlot({ content: content as DialogContent<unknown>, options, resolve: resolve as (v: unknown) => void });
  });
}

export function alert(content: JSX.Element | string): Promise<void> {
  return custom<void>((close) => (
    <>
      <div class="dialog-body">{content}</div>
      <div class="dialog-actions">
        <button type="button" class="primary" onClick={() => close()}>
          Okay
        </button>
      </div>
    </>
  )).then(() => undefined);
}

export interface ConfirmOptions {
  title?: string;
  children?: JSX.Element | string;
  confirmIcon?: JSX.Element;
  confirmLabel?: string;
  confirmClass?: string;
  cancelIcon?: JSX.Element;
  cancelLabel?: string;
  dialogProps?: DialogOptions;
}

// Resolves true for confirm, false for cancel or dismissal.
export function confirm(o: ConfirmOptions): Promise<boolean> {
  return custom<boolean>(
    (close) => (
      <>
        <Show when={o.title}>
          <h2>{o.title}</h2>
        </Show>
        <div class="dialog-body">{o.children}</div>
        <div class="dialog-actions">
          <button type="button" autofocus ref={(b) => queueMicrotask(() => b.focus())} onClick={() => close(false)}>
            {o.cancelIcon}
            {o.cancelLabel ?? "Cancel"}
          </button>
          <button type="button" class={o.confirmClass ?? "danger"} onClick={() => close(true)}>
            {o.confirmIcon}
            {o.confirmLabel ?? "Confirm"}
          </button>
        </div>
      </>
    ),
    o.dialogProps,
  ).then((v) => v === true);
}

export const dialogs = { custom, alert, confirm };

const OWN_OPTIONS = new Set(["isOpen", "onClose", "disableShowModal", "disableBackdropClick", "disableEsc", "class"]);

// The page's one <dialog>; rendered once in the layout.
export function DialogHost() {
  let form: HTMLFormElement | undefined;

  createEffect(() => {
    const entry = slot();
    if (!element) return;
    if (!entry) return;
    const wanted = entry.options.isOpen ? entry.options.isOpen() : true;
    if (!wanted) {
      if (element.open) void closeEntry(entry);
      return;
    }
    if (!element.open) {
      if (entry.options.disableShowModal) element.show();
      else element.showModal();
    }
  });

  const attributes = () => {
    const entry = slot();
    if (!entry) return {};
    return Object.fromEntries(Object.entries(entry.options).filter(([k]) => !OWN_OPTIONS.has(k)));
  };

  return (
    <dialog
      ref={element}
      {...attributes()}
      class={`dialog ${slot()?.options.class ?? ""}`}
      onCancel={(e) => {
        e.preventDefault();
        const entry = slot();
        if (entry && !entry.options.disableEsc) void closeEntry(entry);
      }}
      onKeyDown={(e) => {
        // A non-modal dialog gets no cancel event from Escape.
        const entry = slot();
        if (e.key === "Escape" && entry?.options.disableShowModal && !entry.options.disableEsc) void closeEntry(entry);
      }}
      onMouseDown={(e) => {
        const entry = slot();
        if (!entry || entry.options.disableBackdropClick) return;
        if (form && !form.contains(e.target as Node)) void closeEntry(entry);
      }}
    >
      <form
        ref={form}
        method="dialog"
        onSubmit={(e) => {
          e.preventDefault();
          const entry = slot();
          if (entry) void closeEntry(entry);
        }}
      >
        <For each={slot() ? [slot()!] : []}>{(entry) => entry.content((value) => void closeEntry(entry, value))}</For>
      </form>
    </dialog>
  );
}
