// Effect modules of the input list: the selection rules, file drops, captures ending with
// the page, and the page-global addFile.
import { createEffect, onCleanup } from "solid-js";
import type { AppServices } from "../app/services";
import { listenBackendEvent } from "../bridge";
import { errorText } from "../errors";
import { logger } from "../log";
import { selectionGone, shouldSelectFirst } from "./selection";

const log = logger("drop-zone");

export function onSourceAdded({ selection, lists }: AppServices): void {
  createEffect(() => {
    if (shouldSelectFirst(selection.selected(), lists.sources.items)) selection.select(lists.sources.items[0]);
  });
}

export function onSourceRemoved({ selection, lists }: AppServices): void {
  createEffect(() => {
    if (selectionGone(selection.selected(), lists.sources.items, lists.clips.items)) selection.applyDefault();
  });
}

export function onBeforeUnload({ lists, sources }: AppServices): void {
  const handler = () => {
    for (const s of lists.sources.items) {
      if (s.type === "screen-capture") sources.remove(s.id).catch((err: unknown) => log.error(errorText(err)));
    }
  };
  window.addEventListener("beforeunload", handler);
  onCleanup(() => window.removeEventListener("beforeunload", handler));
}

// Files dropped on the window. Inside the shell its drop events carry the paths; in a
// plain browser dropped texts and JSON files are configurations to import.
export function onFileDrop(app: AppServices): void {
  const { inputs, notices } = app;
  if (app.bridge.insideShell()) {
    listenBackendEvent("file-drop-hover", () => inputs.setDragging(true));
    listenBackendEvent("file-drop-cancelled", () => inputs.setDragging(false));
    listenBackendEvent("file-drop", (paths) => {
      inputs.setDragging(false);
      inputs.addFiles(paths ?? []).catch((err: unknown) => notices.error(errorText(err)));
    });
    return;
  }
  let target: EventTarget | null = null;
  const enter = (e: DragEvent) => {
    target = e.target;
    inputs.setDragging(true);
  };
  const leave = (e: DragEvent) => {
    if (e.target === target) inputs.setDragging(false);
  };
  const over = (e: DragEvent) => e.preventDefault();
  const drop = (e: DragEvent) => {
    e.preventDefault();
    inputs.setDragging(false);
    const readers: (() => Promise<string>)[] = [];
    for (const item of [...(e.dataTransfer?.items ?? [])]) {
      if (item.kind === "string") {
        // Items can be read only while the drop event is being handled.
        const text = new Promise<string>((resolve) => item.getAsString(resolve));
        readers.push(() => text);
      } else if (item.kind === "file") {
        const file = item.getAsFile();
        if (file && item.type === "application/json") readers.push(() => file.text());
      } else notices.error(`Unhandled case: ${item.kind}`);
    }
    void import("../library/ConfigsPanel").then((m) => m.importTexts(app, readers));
  };
  document.addEventListener("dragenter", enter);
  document.addEventListener("dragleave", leave);
  document.addEventListener("dragover", over);
  document.addEventListener("drop", drop);
  onCleanup(() => {
    document.removeEventListener("dragenter", enter);
    document.removeEventListener("dragleave", leave);
    document.removeEventListener("dragover", over);
    document.removeEventListener("drop", drop);
  });
}

declare global {
  var addFile: ((path: string) => Promise<boolean>) | undefined;
}

// The page-global addFile (what the file dialog feeds, callable from outside the page).
export function onAddFileGlobal({ inputs }: AppServices): void {
  globalThis.addFile = (path: string) => inputs.addFile(path);
}
