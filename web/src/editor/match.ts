// The Clip node's match indicator: would the latest recognised text make a clip?
import { matchesTrigger } from "../run/job";
import type { StoredTrigger } from "../storage/types";

// Why a pattern cannot be used, or undefined when it compiles (an empty pattern compiles
// but never matches).
export function patternError(pattern: string): string | undefined {
  if (!pattern) return undefined;
  try {
    new RegExp(pattern, "igm");
    return undefined;
  } catch (err) {
    return err instanceof Error ? err.message : String(err);
  }
}

// A quantifier at `i` ("*", "+", "?", "{n}", "{n,}", "{n,m}", each maybe lazy): its length
// and whether it repeats without bound. Length 0 when there is none.
function quantifierAt(pattern: string, i: number): { length: number; unbounded: boolean } {
  const c = pattern[i];
  let length = 0;
  let unbounded = false;
  if (c === "*" || c === "+") [length, unbounded] = [1, true];
  else if (c === "?") length = 1;
  else if (c === "{") {
    const m = /^\{(\d+)(,(\d*))?\}/.exec(pattern.slice(i));
    if (m) [length, unbounded] = [m[0].length, m[2] !== undefined && m[3] === ""];
  }
  if (length > 0 && pattern[i + length] === "?") length += 1;
  return { length, unbounded };
}

// Whether the pattern repeats a group that itself holds an unbounded repetition, such as
// "(A+)+$" or "(\w+\s?)*": a backtracking matcher can then take exponential time on a
// text that almost matches. A static check of the pattern's shape, not of every slow form.
export function isCatastrophicPattern(pattern: string): boolean {
  const groups: boolean[] = [false]; // per open group: holds an unbounded repetition
  let i = 0;
  while (i < pattern.length) {
    const c = pattern[i]!;
    let atomUnbounded = false;
    if (c === "(") {
      groups.push(false);
      i += 1;
      // Group kinds: "(?:", "(?=", "(?!", "(?<=", "(?<!", "(?<name>".
      if (pattern[i] === "?") {
        const m = /^\?(<[A-Za-z_$][\w$]*>|<=|<!|[:=!])/.exec(pattern.slice(i));
        i += m ? m[0].length : 1;
      }
      continue;
    } else if (c === "|") {
      i += 1;
      continue;
    } else if (c === ")") {
      atomUnbounded = groups.length > 1 ? groups.pop()! : false;
      i += 1;
    } else if (c === "\\") {
      i += 2;
    } else if (c === "[") {
      // A class ends at the first unescaped "]" after its first character.
      let j = i + 1;
      if (pattern[j] === "^") j += 1;
      if (pattern[j] === "]") j += 1;
      while (j < pattern.length && pattern[j] !== "]") j += pattern[j] === "\\" ? 2 : 1;
      i = j + 1;
    } else {
      i += 1;
    }
    const q = quantifierAt(pattern, i);
    if (q.unbounded && atomUnbounded) return true;
    if (q.unbounded || atomUnbounded) groups[groups.length - 1] = true;
    i += q.length;
  }
  return false;
}

export const CATASTROPHIC_WARNING =
  "This pattern repeats a repetition, as in (A+)+: on text that almost matches it can take seconds. Write it without the nesting, e.g. A+ for (A+)+.";

export interface MatchState {
  matches: boolean;
  // The pattern's compile error, shown beside the field.
  error?: string;
  // A warning about the pattern's cost, shown beside the field.
  warning?: string;
}

// What the trigger worker made of its latest reading: the pattern it tested and the result.
export interface WorkerVerdict {
  pattern: string;
  matched: boolean;
}

// The trigger's pattern (flags "igm") against the text. A pattern that does not compile
// never matches and is not handed on, so it is reported here once rather than logged for
// every recognition. The worker matches every reading itself; its verdict counts while the
// pattern is the one it tested, and only an edited pattern is tried here, never one that
// can backtrack for seconds (the page would hang meanwhile).
export function matchState(
  trigger: Pick<StoredTrigger, "parser" | "ai">,
  text: string | undefined,
  verdict?: WorkerVerdict,
): MatchState {
  const pattern = trigger.parser?.regex;
  const error = pattern !== undefined ? patternError(pattern) : undefined;
  if (error !== undefined) return { matches: false, error };
  const warning = pattern !== undefined && isCatastrophicPattern(pattern) ? CATASTROPHIC_WARNING : undefined;
  if (text === undefined) return { matches: false, warning };
  if (verdict && pattern !== undefined && verdict.pattern === pattern) return { matches: verdict.matched, warning };
  if (warning !== undefined) return { matches: false, warning };
  return { matches: matchesTrigger(trigger, text) };
}

export const indicatorText = (m: MatchState) => (m.matches ? "TRUE" : "FALSE");
