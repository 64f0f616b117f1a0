// Live lists: in-memory copies of a query that refresh whenever their store changes.
import { liveQuery } from "dexie";
import { createStore, reconcile } from "solid-js/store";
import { logger } from "../log";
import type { ZelvaneDb } from "./db";
import type { Clip, StoredConfig, StoredSource } from "./types";

const log = logger("db");

export interface LiveList<T> {
  readonly items: T[];
  // Settles once the first answer of the query has arrived.
  readonly loaded: Promise<void>;
  // Stops following the store.
  stop(): void;
}

// Keeps `items` equal to the query's answer. Records already held are updated in place
// (matched by id), so a held record sees later changes of its fields.
export function createLiveList<T extends { id: string }>(query: () => Promise<T[]>): LiveList<T> {
  const [state, setState] = createStore<{ items: T[] }>({ items: [] });
  let markLoaded!: () => void;
  const loaded = new Promise<void>((resolve) => (markLoaded = resolve));
  const subscription = liveQuery(query).subscribe({
    next: (rows) => {
      setState("items", reconcile(rows, { key: "id", merge: true }));
      markLoaded();
    },
    error: (err) => log.error("live query failed", err),
  });
  return {
    get items() {
      return state.items;
    },
    loaded,
    stop: () => subscription.unsubscribe(),
  };
}

export interface LiveLists {
  configs: LiveList<StoredConfig>;
  sources: LiveList<StoredSource>;
  clips: LiveList<Clip>;
}

// The page's live lists: configs and sources in ascending id, clips by time added.
export function createLiveLists(db: ZelvaneDb): LiveLists {
  return {
    configs: createLiveList(() => db.configs.toArray()),
    sources: createLiveList(() => db.sources.toArray()),
    clips: createLiveList(() => db.clips.orderBy("timeAdded").toArray()),
  };
}
