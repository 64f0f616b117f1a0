// The page's one <dialog>, showing what the dialog service (dialogs.tsx) holds in its slot.
import { createEffect, For, onCleanup } from "solid-js";
import { useApp } from "../app/context";

const OWN_OPTIONS = new Set(["isOpen", "onClose", "disableShowModal", "disableBackdropClick", "disableEsc", "class"]);

// The page's one <dialog>; rendered once in the layout.
export function DialogHost() {
  const dialogs = useApp().dialogs;
  const slot = dialogs.current;
  const closeEntry = dialogs.close;
  let element: HTMLDialogElement | undefined;
  let form: HTMLFormElement | undefined;
  onCleanup(() => dialogs.attach(undefined));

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
      ref={(el) => {
        element = el;
        dialogs.attach(el);
      }}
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
