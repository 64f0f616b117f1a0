// Input sources: stored records plus the in-memory SourceState of each.
import { createStore, produce, reconcile } from "solid-js/store";
import { logger } from "../log";
import { db } from "./db";
import type { SourceState, StoredSource } from "./types";

const log = logger("sources");

const [sourceStates, setSourceStates] = createStore<Record<string, SourceState>>({});
export { sourceStates };

// Merges `fields` into the source's state.
export function mergeSourceState(id: string, fields: SourceState): void {
  setSourceStates(id, (old) => ({ ...old, ...fields }));
}

// Replaces the source's whole state.
export function replaceSourceState(id: string, state: SourceState): void {
  setSourceStates(id, reconcile(state));
}

// True when every field of `candidate` but its id is strictly equal in `stored`. Object
// fields compare by identity, so two screen captures never count as the same source.
function sameSource(stored: StoredSource, candidate: StoredSource): boolean {
  const a = stored as unknown as Record<string, unknown>;
  return Object.entries(candidate).every(([k, v]) => k === "id" || a[k] === v);
}

// Stores a new source; refused (false) when an equal source is already stored.
export async function addSource(source: StoredSource, stream?: MediaStream): Promise<boolean> {
  const stored = await db.sources.toArray();
  if (stored.some((s) => sameSource(s, source))) {
    log.warn("Source already exists");
    return false;
  }
  await db.sources.add(source);
  if (stream) mergeSourceState(source.id, { stream });
  return true;
}

// Removes a source, ending its live capture if it has one.
export async function removeSource(id: string): Promise<void> {
  sourceStates[id]?.stream?.getTracks().forEach((t) => t.stop());
  setSourceStates(produce((s) => void delete s[id]));
  await db.sources.delete(id);
}

// Empties the list. Capture streams are not stopped here.
export async function clearSources(): Promise<void> {
  await db.sources.clear();
  setSourceStates(reconcile({}));
}

export async function updateSource(id: string, fields: Partial<StoredSource>): Promise<void> {
  await db.sources.update(id, fields);
}
