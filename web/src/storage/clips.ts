import type { ZelvaneDb } from "./db";
import type { Clip } from "./types";

export interface ClipStore {
  put(clip: Clip): Promise<string>;
  update(id: string, fields: Partial<Clip>): Promise<number>;
  delete(id: string): Promise<void>;
  clear(): Promise<void>;
}

export function createClipStore(db: ZelvaneDb): ClipStore {
  return {
    put: (clip) => db.clips.put(clip),
    update: (id, fields) => db.clips.update(id, fields),
    delete: (id) => db.clips.delete(id),
    clear: () => db.clips.clear(),
  };
}
