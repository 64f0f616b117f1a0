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

export interface MatchState {
  matches: boolean;
  // The pattern's compile error, shown beside the field.
  error?: string;
}

// The trigger's pattern (flags "igm") against the text. A pattern that does not compile
// never matches and is not handed on, so it is reported here once rather than logged for
// every recognition.
export function matchState(trigger: Pick<StoredTrigger, "parser" | "ai">, text: string | undefined): MatchState {
  const error = trigger.parser ? patternError(trigger.parser.regex) : undefined;
  if (error !== undefined) return { matches: false, error };
  return { matches: text !== undefined && matchesTrigger(trigger, text) };
}

export const indicatorText = (m: MatchState) => (m.matches ? "TRUE" : "FALSE");
