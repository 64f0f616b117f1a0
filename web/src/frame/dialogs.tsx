// The dialog service: one dialog slot for the whole page. Opening a dialog while another
// is open shows the new content in the same open dialog; the earlier caller's promise
// then settles as if its dialog had been dismissed. The page shows the slot with DialogHost.
import { createSignal, Show, type Accessor, type JSX } from "solid-js";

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

export interface DialogEntry {
  content: DialogContent<unknown>;
  options: DialogOptions;
  resolve: (value: unknown) => void;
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

export interface DialogService {
  // Opens `content`; resolves with the value passed to `close`, or with nothing when the
  // dialog is dismissed or replaced by another one.
  custom<T>(content: DialogContent<T>, options?: DialogOptions): Promise<T | undefined>;
  // The content and an "Okay" button.
  alert(content: JSX.Element | string): Promise<void>;
  // Resolves true for confirm, false for cancel, dismissal or replacement.
  confirm(o: ConfirmOptions): Promise<boolean>;
  // For the host: the dialog currently in the slot, its element, and closing it.
  readonly current: Accessor<DialogEntry | undefined>;
  attach(element: HTMLDialogElement | undefined): void;
  close(entry: DialogEntry, value?: unknown): Promise<void>;
}

export function createDialogs(): DialogService {
  const [slot, setSlot] = createSignal<DialogEntry | undefined>();
  let element: HTMLDialogElement | undefined;
  let closing: DialogEntry | undefined;

  async function close(entry: DialogEntry, value?: unknown): Promise<void> {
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

  function custom<T>(content: DialogContent<T>, options: DialogOptions = {}): Promise<T | undefined> {
    // eslint-disable-next-line solid/reactivity -- reads the slot as it is when the dialog opens
    return new Promise((resolve) => {
      const replaced = slot();
      setSlot({ content: content as DialogContent<unknown>, options, resolve: resolve as (v: unknown) => void });
      // The replaced caller gets its answer now: nothing, as for a dismissal. One that is
      // closing already is answered by its close.
      if (replaced && replaced !== closing) replaced.resolve(undefined);
    });
  }

  function alert(content: JSX.Element | string): Promise<void> {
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

  function confirm(o: ConfirmOptions): Promise<boolean> {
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

  return { custom, alert, confirm, current: slot, attach: (el) => void (element = el), close };
}
