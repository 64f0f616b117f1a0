// Entries of the configuration picker for the built-in catalogue, covers resolved to the
// URLs of the bundled pictures.
import { logger } from "../log";
import list from "./list.json";
import type { ConfigListEntry } from "./types";

const log = logger("catalogue");

// Asset path of every bundled cover picture.
const coverAssets = import.meta.glob<string>("../covers/*.png", { eager: true, query: "?url", import: "default" });

// The picture's hash in an asset path or a cover path: the last "/" segment, cut at its
// first "." and then at its first "-". Empty when nothing remains.
export function coverHashOf(path: string): string {
  const last = path.split("/").pop() ?? "";
  return (last.split(".")[0] ?? "").split("-")[0] ?? "";
}

export function resolveCovers(entries: readonly ConfigListEntry[], assetPaths: readonly string[], base: string): ConfigListEntry[] {
  const urls = new Map<string, string>();
  for (const path of assetPaths) {
    const hash = coverHashOf(path);
    if (!hash) {
      log.warn("Could not parse cover hash from", path);
      continue;
    }
    urls.set(hash, new URL(path, base).href);
  }
  return entries.map((entry) => {
    const url = urls.get(coverHashOf(entry.cover));
    if (url === undefined) log.warn("Could not find cover path", entry.id);
    return { ...entry, triggerIds: [...entry.triggerIds], cover: url ?? entry.cover };
  });
}

export async function fetchConfigsList(): Promise<ConfigListEntry[]> {
  return resolveCovers(list as ConfigListEntry[], Object.values(coverAssets), import.meta.url);
}
