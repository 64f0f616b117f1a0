// Effect modules of the input list: the selection rules, file drops, captures ending with
// the page, and the page-global addFile.
import { createEffect, onCleanup } from "solid-js";
import { insideShell, listenBackendEvent } from "../bridge";
import { errorText, notices } from "../frame/notices";
import { logger } from "../log";
import { liveLists } from "../storage/live";
import { runServices } from "../run/wiring";
import { selectionGone, shouldSelectFirst } from "./selection";

const log = logger("drop-zone");

export function onSourceAdded(): void {
  const { selection } = runServices();
  const sources = liveLists().sources;
  createEffect(() => {
    if (shouldSelectFirst(selection.selected(), sources.items)) selection.select(sources.items[0]);
  });
}

export function onSourceRemoved(): void {
  const { selection } = runServices();
  const { sources, clips } = liveLists();
  createEffect(() => {
    if (selectionGone(selection.selected(), sources.items, clips.items)) selection.applyDefault();
  });
}

export function onBeforeUnload(): void {
  const handler = () => {
    for (const s of liveLists().sources.items) {
      if (s.type === "screen-capture") runServices().sources.remove(s.id).catch((err: unknown) => log.error(err));
    }
  };
  window.addEventListener("beforeunload", handler);
  onCleanup(() => window.removeEventListener("beforeunload", handler));
}

// Files dropped on the window. Inside the shell its drop events carry the paths; in a
// plain browser dropped texts and JSON files are configurations to import.
export function onFileDrop(): void {
  const { sources } = runServices();
  if (insideShell()) {
    listenBackendEvent("file-drop-hover", () => sources.setDragging(true));
    listenBackendEvent("file-drop-cancelled", () => sources.setDragging(false));
    listenBackendEvent<string[]>("file-drop", (paths) => {
      sources.setDragging(false);
      sources.addFiles(paths ?? []).catch((err: unknown) => notices.error(errorText(err)));
    });
    return;
  }
  let target: EventTarget | null = null;
  const enter = (e: DragEvent) => {
    target = e.target;
    sources.setDragging(true);
  };
  const leave = (e: DragEvent) => {
    if (e.target === target) sources.setDragging(false);
  };
  const over = (e: DragEvent) => e.preventDefault();
  const drop = (e: DragEvent) => {
    e.preventDefault();
    sources.setDragging(false);
    const readers: (() => Promise<string>)[] = [];
    for (const item of [...(e.dataTransfer?.items ?? [])]) {
      if (item.kind === "string") {
        // Items can be read only while the drop event is being handled.
        const text = new Promise<string>((resolve) => item.getAsString(resolve));
        readers.push(() => text);
      }
      else if (item.kind === "file") {
        const file = item.getAsFile();
        if (file && item.type === "application/json") readers.push(() => file.text());
      } else notices.error(`Unhandled case: ${item.kind}`);
    }
    void import("../library/ConfigsPanel").then((m) => m.importTexts(readers));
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
  // eslint-disable-next-line no-var
  var addFile: ((path: string) => Promise<boolean>) | undefined;
}

export function onAddFileGlobal(): void {
  globalThis.addFile = (path: string) => runServices().sources.addFile(path);
}
