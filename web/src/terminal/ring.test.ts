import { expect, test } from "vitest";
import { createRing } from "./ring";

test("keeps the newest items in order and hands back each one it drops", () => {
  const ring = createRing<number>(3);
  const dropped = [1, 2, 3, 4, 5, 6, 7].map((n) => ring.push(n));
  expect(dropped).toEqual([undefined, undefined, undefined, 1, 2, 3, 4]);
  expect(ring.toArray()).toEqual([5, 6, 7]);
  expect(ring.size).toBe(3);
});

test("a terminal full of lines holds the newest 5,000", () => {
  const ring = createRing<string>();
  for (let i = 1; i <= 12_345; i++) ring.push(`line ${i}`);
  const lines = ring.toArray();
  expect(lines).toHaveLength(5000);
  expect([lines[0], lines.at(-1)]).toEqual(["line 7346", "line 12345"]);
});
