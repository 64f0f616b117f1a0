// A fixed-size ring of the newest items: adding one takes constant time however many are
// held, and hands back the oldest item when it had to make room.
export const MAX_LINES = 5000;

export interface Ring<T> {
  push(item: T): T | undefined;
  toArray(): T[];
  readonly size: number;
}

export function createRing<T>(capacity = MAX_LINES): Ring<T> {
  const items: T[] = [];
  let start = 0; // index of the oldest item once the ring is full
  return {
    push(item) {
      if (items.length < capacity) {
        items.push(item);
        return undefined;
      }
      const dropped = items[start];
      items[start] = item;
      start = (start + 1) % capacity;
      return dropped;
    },
    toArray: () => [...items.slice(start), ...items.slice(0, start)],
    get size() {
      return items.length;
    },
  };
}
