// Input sources: stored records plus the in-memory SourceState of each.
import { createStore, produce, reconcile } from "solid-js/store";
import { logger } from "../log";
import type { ZelvaneDb } from "./db";
import type { SourceState, StoredSource } from "./types";

const log = logger("sources");

export interface SourceStore {
  // The in-memory state of every source, by id (reactive).
  readonly states: Readonly<Record<string, SourceState>>;
  // Merges `fields` into the source's state.
  mergeState(id: string, fields: SourceState): void;
  // Replaces the source's whole state.
  replaceState(id: string, state: SourceState): void;
  // Stores a new source; refused (false) when an equal source is already stored.
  add(source: StoredSource, stream?: MediaStream): Promise<boolean>;
  // Removes a source, ending its live capture if it has one.
  remove(id: string): Promise<void>;
  // Empties the list. Capture streams are not stopped here.
  clear(): Promise<void>;
  update(id: string, fields: Partial<StoredSource>): Promise<void>;
}

// True when every field of `candidate` but its id is strictly equal in `stored`. Object
// fields compare by identity, so two screen captures never count as the same source.
function sameSource(stored: StoredSource, candidate: StoredSource): boolean {
  const a = stored as unknown as Record<string, unknown>;
  return Object.entries(candidate).every(([k, v]) => k === "id" || a[k] === v);
}

export function createSourceStore(db: ZelvaneDb): SourceStore {
  const [states, setStates] = createStore<Record<string, SourceState>>({});
  const mergeState = (id: string, fields: SourceState) => setStates(id, (old) => ({ ...old, ...fields }));
  return {
    states,
    mergeState,
    replaceState: (id, state) => setStates(id, reconcile(state)),
    async add(source, stream) {
      const stored = await db.sources.toArray();
      if (stored.some((s) => sameSource(s, source))) {
        log.warn("Source already exists");
        return false;
      }
      await db.sources.add(source);
      if (stream) mergeState(source.id, { stream });
      return true;
    },
    async remove(id) {
      states[id]?.stream?.getTracks().forEach((t) => t.stop());
      setStates(produce((s) => void delete s[id]));
      await db.sources.delete(id);
    },
    async clear() {
      await db.sources.clear();
      setStates(reconcile({}));
    },
    async update(id, fields) {
      await db.sources.update(id, fields);
    },
  };
}
