// The registry of connector bands between the editor's pieces. A piece registers the
// source or the destination end of a band under the band's id while it is shown; the band
// overlay draws every band that has both ends.
import { createSignal, type Accessor } from "solid-js";
import type { Point } from "./geometry";

// Answers the end's point in window coordinates, or nothing while it has none.
export type PointGetter = () => Point | undefined;

export type BandEnd = "source" | "dest";

export interface Bands {
  // The ids of bands with both ends registered (reactive); only those can be drawn.
  ids: Accessor<string[]>;
  // Registers one end of a band; the returned function removes it.
  register(bandId: string, end: BandEnd, get: PointGetter): () => void;
  // Both ends' points now, or undefined unless both exist and answer.
  points(bandId: string): [Point, Point] | undefined;
}

export function createBands(): Bands {
  const ends = new Map<string, { source?: PointGetter; dest?: PointGetter }>();
  const [ids, setIds] = createSignal<string[]>([]);
  const publish = () => {
    const next = [...ends].filter(([, e]) => e.source && e.dest).map(([id]) => id);
    setIds((prev) => (prev.length === next.length && prev.every((id, i) => id === next[i]) ? prev : next));
  };

  function register(bandId: string, end: BandEnd, get: PointGetter): () => void {
    const entry = ends.get(bandId) ?? {};
    entry[end] = get;
    ends.set(bandId, entry);
    publish();
    return () => {
      const e = ends.get(bandId);
      // A later registration of the same end has taken over; leave it.
      if (!e || e[end] !== get) return;
      delete e[end];
      if (!e.source && !e.dest) ends.delete(bandId);
      publish();
    };
  }

  function points(bandId: string): [Point, Point] | undefined {
    const e = ends.get(bandId);
    const a = e?.source?.();
    const b = e?.dest?.();
    return a && b ? [a, b] : undefined;
  }

  return { ids, register, points };
}

// Ends of an element's box in window coordinates.
export function bottomCentre(el: Element | undefined): Point | undefined {
  if (!el?.isConnected) return undefined;
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.bottom };
}

export function centre(el: Element | undefined): Point | undefined {
  if (!el?.isConnected) return undefined;
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}
