import { db } from "./db";
import type { Clip } from "./types";

export const putClip = (clip: Clip) => db.clips.put(clip);
export const updateClip = (id: string, fields: Partial<Clip>) => db.clips.update(id, fields);
export const deleteClip = (id: string) => db.clips.delete(id);
export const clearClips = () => db.clips.clear();
