import { describe, expect, it } from "vitest";
import { autoclipHoldSeconds, autoclipWindowSeconds, captureTimeOf, createAutoclipPlanner, type AutoclipWindow } from "./autoclip";

// Each step: a match [trigger, time, before, after], or the capture reaching `captured`
// with windows ending by `closed` past reach of later matches (the ready windows are then
// saved, each ending at its window's end rounded up to a whole second, as whole
// one-second segments would).
type Step = { match: [string, number, number, number] } | { captured: number; closed?: number };

function play(steps: Step[]): { saved: [number, number, string][]; refused: number } {
  const p = createAutoclipPlanner();
  const saved: [number, number, string][] = [];
  let refused = 0;
  for (const step of steps) {
    if ("match" in step) {
      const [triggerId, time, secondsBefore, secondsAfter] = step.match;
      if (!p.add({ triggerId, time, secondsBefore, secondsAfter })) refused++;
    } else {
      for (const w of p.ready(step.captured, step.closed)) {
        const part = p.unsaved(w);
        if (!part) continue;
        const end = Math.ceil(part.end);
        saved.push([part.start, end, part.triggerIds.join("+")]);
        p.saved(end);
      }
    }
  }
  return { saved, refused };
}

describe("event-anchored Autoclip", () => {
  const cases: { name: string; steps: Step[]; saved: [number, number, string][]; refused?: number }[] = [
    { name: "one match waits for its post-roll", steps: [{ match: ["kill", 30, 5, 3] }, { captured: 32 }, { captured: 33 }], saved: [[25, 33, "kill"]] },
    { name: "a pre-roll before the capture began starts at 0", steps: [{ match: ["kill", 2, 5, 3] }, { captured: 5 }], saved: [[0, 5, "kill"]] },
    {
      name: "overlapping matches of two triggers become one clip",
      steps: [{ match: ["kill", 30, 5, 3] }, { match: ["knock", 32, 4, 4] }, { captured: 33 }, { captured: 36 }],
      saved: [[25, 36, "kill+knock"]],
    },
    {
      name: "a burst of one trigger is one clip",
      steps: [{ match: ["kill", 10, 5, 3] }, { match: ["kill", 12, 5, 3] }, { match: ["kill", 14, 5, 3] }, { captured: 20 }],
      saved: [[5, 17, "kill"]],
    },
    {
      name: "windows apart are separate clips",
      steps: [{ match: ["kill", 10, 2, 2] }, { match: ["kill", 20, 2, 2] }, { captured: 30 }],
      saved: [[8, 12, "kill"], [18, 22, "kill"]],
    },
    {
      name: "a match after a save starts where the save ended (no second twice)",
      steps: [{ match: ["kill", 10, 5, 3] }, { captured: 13 }, { match: ["kill", 14, 5, 3] }, { captured: 17 }],
      saved: [[5, 13, "kill"], [13, 17, "kill"]],
    },
    {
      name: "a save rounded up to whole segments moves the next start",
      steps: [{ match: ["kill", 10.5, 5, 2.2] }, { captured: 13 }, { match: ["kill", 14, 1, 3] }, { captured: 20 }],
      saved: [[5.5, 13, "kill"], [13, 17, "kill"]],
    },
    {
      name: "a match wholly inside saved footage saves nothing",
      steps: [{ match: ["kill", 10, 5, 5] }, { captured: 15 }, { match: ["kill", 9, 3, 1] }, { captured: 30 }],
      saved: [[5, 15, "kill"]],
      refused: 1,
    },
    {
      name: "windows that only touch join",
      steps: [{ match: ["a", 10, 2, 2] }, { match: ["b", 14, 2, 2] }, { captured: 16 }],
      saved: [[8, 16, "a+b"]],
    },
    {
      name: "a late match bridging two waiting windows merges all three",
      steps: [{ match: ["a", 10, 1, 1] }, { match: ["b", 16, 1, 1] }, { match: ["c", 13, 3, 3] }, { captured: 20 }],
      saved: [[9, 17, "a+c+b"]],
    },
    {
      name: "a captured window waits until no later match can join it",
      steps: [
        { match: ["kill", 10, 5, 3] },
        { captured: 14, closed: 12 },
        { match: ["kill", 11, 5, 3] },
        { match: ["kill", 17, 5, 3] },
        { captured: 30, closed: 19.5 },
        { captured: 30, closed: 20 },
      ],
      saved: [[5, 20, "kill"]],
    },
    { name: "non-finite times are refused", steps: [{ match: ["a", Number.NaN, 1, 1] }, { captured: 100 }], saved: [], refused: 1 },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const { saved, refused } = play(c.steps);
      expect(saved).toEqual(c.saved);
      expect(refused).toBe(c.refused ?? 0);
      for (let i = 1; i < saved.length; i++) expect(saved[i]![0]).toBeGreaterThanOrEqual(saved[i - 1]![1]);
    });
  }

  it("trims waiting windows by a save that reached into them", () => {
    const p = createAutoclipPlanner();
    p.add({ triggerId: "a", time: 10, secondsBefore: 2, secondsAfter: 1 });
    p.add({ triggerId: "b", time: 20, secondsBefore: 2, secondsAfter: 2 });
    const [first] = p.ready(11);
    expect(first).toMatchObject({ start: 8, end: 11 });
    p.saved(19);
    expect(p.pending()).toEqual<AutoclipWindow[]>([{ start: 19, end: 22, triggerIds: ["b"] }]);
  });

  it("sizes the replay window by the longest trigger window", () => {
    // The longest window, plus the hold (longest pre-roll + 2 s), plus 6 s of live lag.
    expect(autoclipWindowSeconds([], 15)).toBe(15);
    expect(autoclipWindowSeconds([{ secondsBefore: 20, secondsAfter: 5 }, { secondsBefore: 3 }], 15)).toBe(53);
    expect(autoclipWindowSeconds([{ secondsBefore: 2.5, secondsAfter: 1 }], 1)).toBe(14);
    expect(autoclipWindowSeconds([{ secondsBefore: 1, secondsAfter: 1 }], 15)).toBe(15);
    expect(autoclipHoldSeconds([{ secondsBefore: 5 }, { secondsBefore: 20 }, {}])).toBe(22);
  });

  it("maps a frame's media time to the capture clock", () => {
    // The playhead at media time 3.2 showed capture time 41.7.
    expect(captureTimeOf(5, { mediaTime: 3.2, captureTime: 41.7 })).toBeCloseTo(43.5);
    expect(captureTimeOf(3.2, { mediaTime: 3.2, captureTime: 41.7 })).toBeCloseTo(41.7);
  });
});
