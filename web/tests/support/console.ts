// Console output collected as lines instead of printed; vi.restoreAllMocks() ends it.
import { vi } from "vitest";

// Each console.log, warn and error call becomes one line of its arguments joined by
// spaces. `skip` leading arguments are left out: the page's logger (src/log.ts) puts its
// coloured area tag and that tag's style first, so 2 leaves the message alone.
export function captureConsole(skip = 2): string[] {
  const lines: string[] = [];
  for (const level of ["log", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void lines.push(args.slice(skip).map(String).join(" ")));
  }
  return lines;
}
