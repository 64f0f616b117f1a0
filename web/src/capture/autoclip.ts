// Event-anchored Autoclip: each trigger match at capture time t asks for the footage
// [t − secondsBefore, t + secondsAfter] of its trigger. Windows that overlap (or touch)
// while waiting become one clip; a window is saved once its end has been captured and no
// later match can join it any more (the trigger worker has read past its end by the
// longest pre-roll: a banner read on several frames, or a burst of kills, is one clip);
// no second of footage is saved twice (a later window starts where the last save ended).
//
// Pure bookkeeping on the capture clock (seconds); the caller saves the windows.

export interface AutoclipMatch {
  triggerId: string;
  // Capture time of the matching frame.
  time: number;
  secondsBefore: number;
  secondsAfter: number;
}

export interface AutoclipWindow {
  start: number;
  end: number;
  // The triggers whose matches made the window, earliest window first.
  triggerIds: string[];
}

export interface AutoclipPlanner {
  // Records a match; answers false when all of its window has been saved already.
  add(match: AutoclipMatch): boolean;
  // Takes the waiting windows whose end has been captured (`capturedUntil`) and which no
  // later match can reach (those ending by `closedUntil`), oldest first.
  ready(capturedUntil: number, closedUntil?: number): AutoclipWindow[];
  // The part of `w` not saved yet (called right before saving it), or nothing.
  unsaved(w: AutoclipWindow): AutoclipWindow | undefined;
  // The save of a window ended at `end` (the clip's real end: whole segments may reach
  // past the window's).
  saved(end: number): void;
  // Waiting windows, oldest first.
  pending(): readonly AutoclipWindow[];
  // Capture time up to which footage has been saved (−Infinity before the first save).
  readonly savedUntil: number;
}

function finite(n: number): boolean {
  return Number.isFinite(n);
}

export function createAutoclipPlanner(): AutoclipPlanner {
  let waiting: AutoclipWindow[] = [];
  let savedUntil = -Infinity;

  function add(match: AutoclipMatch): boolean {
    const { time, triggerId } = match;
    const before = Math.max(0, match.secondsBefore);
    const after = Math.max(0, match.secondsAfter);
    if (!finite(time) || !finite(before) || !finite(after)) return false;
    let w: AutoclipWindow = { start: Math.max(0, time - before, savedUntil), end: time + after, triggerIds: [triggerId] };
    if (w.end <= w.start) return false;
    // Merge with every waiting window it overlaps or touches.
    const rest: AutoclipWindow[] = [];
    for (const other of waiting) {
      if (other.start <= w.end && w.start <= other.end) {
        // The ids of the window that starts first come first.
        const [first, second] = other.start <= w.start ? [other, w] : [w, other];
        const ids = [...first.triggerIds];
        for (const id of second.triggerIds) if (!ids.includes(id)) ids.push(id);
        w = { start: Math.min(w.start, other.start), end: Math.max(w.end, other.end), triggerIds: ids };
      } else {
        rest.push(other);
      }
    }
    rest.push(w);
    waiting = rest.sort((a, b) => a.start - b.start);
    return true;
  }

  function ready(capturedUntil: number, closedUntil = Infinity): AutoclipWindow[] {
    const until = Math.min(capturedUntil, closedUntil);
    const out = waiting.filter((w) => w.end <= until);
    waiting = waiting.filter((w) => w.end > until);
    return out;
  }

  function unsaved(w: AutoclipWindow): AutoclipWindow | undefined {
    const start = Math.max(w.start, savedUntil);
    return start < w.end ? { ...w, start } : undefined;
  }

  function saved(end: number): void {
    if (finite(end)) savedUntil = Math.max(savedUntil, end);
    // Waiting windows lose what has just been saved.
    waiting = waiting.flatMap((w) => (w.end <= savedUntil ? [] : [{ ...w, start: Math.max(w.start, savedUntil) }]));
  }

  return {
    add,
    ready,
    unsaved,
    saved,
    pending: () => waiting,
    get savedUntil() {
      return savedUntil;
    },
  };
}

// Seconds past a window's end the live picture must have shown before the window is
// closed: any later match (its frame is at least as new as the picture shown) then
// begins its window after this one's end. The longest pre-roll of the enabled triggers,
// plus slack for a frame fed but not read yet and its reading (the worker reads the
// newest frame once a second).
export const AUTOCLIP_READ_SLACK = 2;
export function autoclipHoldSeconds(triggers: readonly { secondsBefore?: number }[]): number {
  let before = 0;
  for (const t of triggers) before = Math.max(before, t.secondsBefore ?? 0);
  return before + AUTOCLIP_READ_SLACK;
}

// How far the live picture trails the capture (hls.js stays two one-second segments
// behind the newest, and a segment is listed once finished), with room for a clip's join.
export const AUTOCLIP_LIVE_LAG = 6;

// The replay window Autoclip needs: a window (the longest pre-roll plus post-roll of the
// enabled triggers) must still be whole when it is closed, that is when the live picture
// has passed its end by the hold (autoclipHoldSeconds), which itself trails the capture;
// never below `minimum`.
export function autoclipWindowSeconds(
  triggers: readonly { secondsBefore?: number; secondsAfter?: number }[],
  minimum: number,
): number {
  if (triggers.length === 0) return minimum;
  let longest = 0;
  for (const t of triggers) longest = Math.max(longest, (t.secondsBefore ?? 0) + (t.secondsAfter ?? 0));
  return Math.max(minimum, Math.ceil(longest + autoclipHoldSeconds(triggers) + AUTOCLIP_LIVE_LAG));
}

// The capture clock from the live picture: the element's media time of a frame maps to
// capture time through one reading of both at the same instant (the live playlist gives
// each segment its wall-clock time, the player reports the playhead's date).
export interface ClockReading {
  mediaTime: number;
  captureTime: number;
}

export function captureTimeOf(frameTime: number, reading: ClockReading): number {
  return frameTime - reading.mediaTime + reading.captureTime;
}
