// The one selected item: a source, or the "clip" pseudo-source while a replay-buffer clip
// plays.
import { createSignal, type Accessor } from "solid-js";
import type { Clip, Source, StoredSource } from "../storage/types";

// The first screen capture, else the first live Twitch channel, else the first source.
export function defaultSelection(sources: readonly StoredSource[]): StoredSource | undefined {
  return (
    sources.find((s) => s.type === "screen-capture") ??
    sources.find((s) => s.type === "hls" && !s.vod) ??
    sources[0]
  );
}

export interface Selection {
  selected: Accessor<Source | undefined>;
  select(s: Source | undefined): void;
  applyDefault(): void;
}

export interface SelectionDeps {
  lists: { sources: { readonly items: StoredSource[] }; clips: { readonly items: Clip[] } };
}

export function createSelection(deps: SelectionDeps): Selection {
  const [chosen, setChosen] = createSignal<Source | undefined>();
  // The live record of a selected source, so the selection sees its later changes; the
  // record as chosen once it has left the list (the removal effect then moves on).
  const selected = () => {
    const s = chosen();
    if (!s) return undefined;
    return deps.lists.sources.items.find((x) => x.id === s.id) ?? s;
  };
  return {
    selected,
    select: (s) => setChosen(s),
    applyDefault: () => setChosen(defaultSelection(deps.lists.sources.items)),
  };
}

// The effect rules of the selection, as plain functions of the current lists.
// onSourceAdded: nothing selected and a first source exists.
export function shouldSelectFirst(selected: Source | undefined, sources: readonly StoredSource[]): boolean {
  return selected === undefined && sources.length > 0;
}

// onSourceRemoved: the selected id is neither a source nor a clip any more.
export function selectionGone(selected: Source | undefined, sources: readonly StoredSource[], clips: readonly Clip[]): boolean {
  if (selected === undefined) return false;
  if (sources.some((s) => s.id === selected.id)) return false;
  const clipId = selected.type === "clip" ? selected.clipId : undefined;
  return !clips.some((c) => c.id === selected.id || c.id === clipId);
}
