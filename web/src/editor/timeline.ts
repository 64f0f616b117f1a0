// What the clips timeline shows: one row per trigger with the clips it found on the
// selected input, the hand-made clips' row, and the disabled triggers apart.
import { manualTrigger } from "../run/job";
import { canTakeClips, sameInput } from "../run/clips";
import type { Clip, Source, StoredSource, StoredTrigger, VodClip } from "../storage/types";

export interface TimelineRow {
  id: string;
  title: string;
  // The hand-made clips' row: it has no trigger behind it and cannot be selected.
  manual: boolean;
  enabled: boolean;
  // The input whose clips the row shows, if any.
  input: StoredSource | undefined;
  // The row's clips on its input, in list order.
  marks: VodClip[];
}

export interface Timeline {
  rows: TimelineRow[];
  disabled: TimelineRow[];
}

// The input a row shows: the selected file or Twitch VOD for enabled rows, only a
// selected file for disabled ones.
export function rowInput(selected: Source | undefined, enabledRow: boolean): StoredSource | undefined {
  if (!selected) return undefined;
  if (selected.type === "file") return selected;
  return enabledRow && canTakeClips(selected) ? selected : undefined;
}

function marksOf(clips: readonly Clip[], triggerId: string, input: StoredSource | undefined): VodClip[] {
  if (!input) return [];
  return clips.filter((c): c is VodClip => c.type === "vod" && c.triggerId === triggerId && sameInput(c.input, input));
}

type RowTrigger = Pick<StoredTrigger, "id" | "title" | "enabled">;

// The rows for the triggers of the loaded configuration (in its order), the clips list and
// the selected item. The "Manual Clips" row comes first, once any hand-made clip exists.
export function timelineRows(triggers: readonly RowTrigger[], clips: readonly Clip[], selected: Source | undefined): Timeline {
  const row = (t: RowTrigger, manual: boolean): TimelineRow => {
    const input = rowInput(selected, t.enabled);
    return { id: t.id, title: t.title, manual, enabled: t.enabled, input, marks: marksOf(clips, t.id, input) };
  };
  const rows: TimelineRow[] = [];
  if (clips.some((c) => c.type === "vod" && c.triggerId === manualTrigger.id)) rows.push(row(manualTrigger, true));
  for (const t of triggers) if (t.enabled) rows.push(row(t, false));
  const disabled = triggers.filter((t) => !t.enabled).map((t) => row(t, false));
  return { rows, disabled };
}

// The length a row's track stands for: the input's known duration, else the element's,
// else infinite.
export function trackDuration(known: number | undefined, element: number | undefined): number {
  if (known !== undefined && Number.isFinite(known) && known > 0) return known;
  if (element !== undefined && Number.isFinite(element) && element > 0) return element;
  return Infinity;
}

// Position of a span of the track in percent of its width.
export function markPlacement(start: number, end: number, duration: number): { left: number; width: number } {
  return { left: (start / duration) * 100, width: ((end - start) / duration) * 100 };
}

// The summary of the disabled triggers' section; empty when there are none.
export function disabledSummary(n: number): string {
  return n === 0 ? "" : `${n} disabled ${n === 1 ? "trigger" : "triggers"}`;
}
