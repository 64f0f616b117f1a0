// Stored clips. Every clip write of the page goes through here, so that the store can
// answer what the list is after the page's own writes, before the live list shows them.
import type { Table } from "dexie";
import type { Clip } from "./types";

export interface ClipStore {
  put(clip: Clip): Promise<string>;
  update(id: string, fields: Partial<Clip>): Promise<number>;
  delete(id: string): Promise<void>;
  clear(): Promise<void>;
  // Deletes the clips made from files ("vod") and keeps the replay-buffer clips, whose
  // bytes exist nowhere else. Answers how many were deleted.
  clearFileClips(): Promise<number>;
  // The clip list as it stands after every write made through this store, by time added:
  // the live list with the writes it does not show yet applied. A write stops counting
  // once it has completed and the live list shows it; from then on the live list, and so
  // any later edit, delete or clear, is the truth.
  current(): Clip[];
}

export type ClipTable = Pick<Table<Clip, string>, "put" | "update" | "delete" | "clear" | "bulkDelete" | "filter">;

type Write = { op: "put"; clip: Clip } | { op: "patch"; fields: Partial<Clip> } | { op: "delete" };

interface Unsettled {
  write: Write;
  // The database has the write (later writes of a table are applied after it).
  done: boolean;
}

// Whether the live list's record (undefined when the list lacks it) shows the write.
function shows(write: Write, shown: Clip | undefined): boolean {
  if (write.op === "delete") return shown === undefined;
  if (!shown) return false;
  if (write.op === "patch") return Object.entries(write.fields).every(([k, v]) => (shown as unknown as Record<string, unknown>)[k] === v);
  const { clip } = write;
  return shown.type === clip.type && (clip.type !== "vod" || (shown.type === "vod" && shown.start === clip.start && shown.end === clip.end));
}

// `shown` is the live list of the same table (see storage/live).
export function createClipStore(table: ClipTable, shown: () => readonly Clip[] = () => []): ClipStore {
  // The latest write of each clip that the live list may not show yet.
  const unsettled = new Map<string, Unsettled>();

  function record<T>(ids: readonly string[], write: (id: string) => Write, work: Promise<T>): Promise<T> {
    const entries = ids.map((id) => {
      const entry: Unsettled = { write: write(id), done: false };
      unsettled.set(id, entry);
      return [id, entry] as const;
    });
    return work.then(
      (value) => {
        for (const [, entry] of entries) entry.done = true;
        return value;
      },
      (err: unknown) => {
        // Not written: the live list stays the truth for these clips.
        for (const [id, entry] of entries) if (unsettled.get(id) === entry) unsettled.delete(id);
        throw err;
      },
    );
  }

  function update(id: string, fields: Partial<Clip>): Promise<number> {
    const before = unsettled.get(id)?.write;
    const work = table.update(id, fields as never);
    // An update of a clip the database does not hold changes nothing.
    if (before?.op === "delete") return work;
    const write: Write =
      before?.op === "put"
        ? { op: "put", clip: { ...before.clip, ...fields } as Clip }
        : { op: "patch", fields: { ...(before?.op === "patch" ? before.fields : {}), ...fields } };
    return record([id], () => write, work);
  }

  async function clearFileClips(): Promise<number> {
    // The table's writes are applied in order, so this sees every earlier put.
    const ids = (await table.filter((c) => c.type === "vod").primaryKeys()) as string[];
    await record(ids, () => ({ op: "delete" }), table.bulkDelete(ids));
    return ids.length;
  }

  function current(): Clip[] {
    const live = shown();
    const byId = new Map(live.map((c) => [c.id, c]));
    for (const [id, entry] of unsettled) if (entry.done && shows(entry.write, byId.get(id))) unsettled.delete(id);
    const list: Clip[] = [];
    for (const clip of live) {
      const write = unsettled.get(clip.id)?.write;
      if (!write) list.push(clip);
      else if (write.op === "put") list.push(write.clip);
      else if (write.op === "patch") list.push({ ...clip, ...write.fields } as Clip);
    }
    for (const [id, { write }] of unsettled) if (write.op === "put" && !byId.has(id)) list.push(write.clip);
    return list.sort((a, b) => a.timeAdded - b.timeAdded);
  }

  return {
    put: (clip) => {
      const work = record([clip.id], () => ({ op: "put", clip }), table.put(clip));
      // A replay-buffer clip holds its bytes: not kept here once written (nothing places
      // clips against it, and the live list shows it a moment later).
      if (clip.type === "replay-buffer")
        void work.then(() => {
          const write = unsettled.get(clip.id)?.write;
          if (write?.op === "put" && write.clip === clip) unsettled.delete(clip.id);
        }, () => {});
      return work;
    },
    update,
    delete: (id) => record([id], () => ({ op: "delete" }), table.delete(id)),
    clear: () => record([...new Set([...shown().map((c) => c.id), ...unsettled.keys()])], () => ({ op: "delete" }), table.clear()),
    clearFileClips,
    current,
  };
}
