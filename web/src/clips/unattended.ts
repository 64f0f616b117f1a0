// Unattended runs from the command line (-s, -e, -C): start "Find Clips" once the
// configuration and the inputs are in place, report progress as lines on the program's
// standard output, and when the run and its export are over close the program with an
// exit status that says whether every input was processed and every clip written.
import { createEffect, createSignal, on, type Accessor } from "solid-js";
import type { SourceState, StoredSource } from "../storage/types";
import type { Exporter } from "./export";

export type RunStatus =
  | { status: "ready" }
  | { status: "started"; curInputIndex: number }
  | { status: "stopped" }
  | { status: "done" };

export interface UnattendedDeps {
  autoStart: Accessor<boolean>;
  closeWhenFinished: Accessor<boolean>;
  // True once the command line has been applied.
  applied: Accessor<boolean>;
  // The chosen configuration's id, the id of the configuration loaded (the one chosen
  // before the command line may load first), and every id the library holds (once its
  // built-ins are in).
  configId(): string | undefined;
  loadedConfigId: Accessor<string | undefined>;
  knownConfigIds(): Promise<string[]>;
  jobState: Accessor<RunStatus>;
  findClips(options: { keepClips: true }): Promise<void>;
  // Deletes the clips made from files, never a replay-buffer clip; answers how many.
  clearClips(): Promise<number>;
  // Settles once the page's live lists show what the database holds (the inputs the
  // command line stored, no clips made from files), so that the run starts on them.
  settle(): Promise<void>;
  sources: Accessor<readonly StoredSource[]>;
  sourceState(id: string): SourceState | undefined;
  // Clips made from files (the run's).
  clipCount: Accessor<number>;
  autoExport: () => boolean;
  exporter: Pick<Exporter, "failure" | "whenIdle" | "progress" | "lastTimeline">;
  // Why the job of an input failed, by source id (an input that is missing or unreadable).
  inputFailures: () => Readonly<Record<string, string>>;
  // One line on the program's standard output or standard error.
  print(line: string, stream: "stdout" | "stderr"): Promise<void>;
  exit(code: number): Promise<void>;
}

const PREFIX = "[zelvane] ";

// The exit status of a command line that cannot be carried out (an unknown configuration).
export const BAD_USAGE = 2;

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
function editDistance(a: string, b: string): number {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) next[j] = Math.min(row[j]! + 1, next[j - 1]! + 1, row[j - 1]! + (a[i - 1] === b[j - 1] ? 0 : 1));
    row = next;
  }
  return row[b.length]!;
}

// Known ids close to a mistyped one, closest first: those it begins or is contained in
// (a game's name without its variant), and those a few edits away.
export function closeMatches(wanted: string, known: readonly string[], limit = 5): string[] {
  const w = wanted.trim().toLowerCase().replace(/[^a-z0-9-]+/g, "-");
  if (w === "") return [];
  const near = Math.max(1, Math.floor(w.length / 3));
  return known
    .map((id) => ({ id, d: w.length >= 3 && (id.startsWith(w) || id.includes(w) || w.startsWith(id)) ? 0 : editDistance(w, id) }))
    .filter(({ d }) => d <= near)
    .sort((a, b) => a.d - b.d || a.id.localeCompare(b.id))
    .slice(0, limit)
    .map(({ id }) => id);
}

// What to say when the configuration asked for is not known; nothing when it is.
export function unknownConfigText(id: string | undefined, known: readonly string[]): string | undefined {
  if (id === undefined || id === "") return "no configuration chosen: give one with -c <id>";
  if (known.includes(id)) return undefined;
  const close = closeMatches(id, known);
  return close.length > 0
    ? `unknown configuration "${id}"; close matches: ${close.join(", ")}`
    : `unknown configuration "${id}"; none of the ${known.length} known configurations is close to it`;
}

export function createUnattended(deps: UnattendedDeps): { problems: () => readonly string[] } {
  const problems: string[] = [];
  let started = false;
  let finished = false;
  let reported = -1;
  const [configKnown, setConfigKnown] = createSignal(false);
  const out = (line: string) => void deps.print(PREFIX + line, "stdout").catch(() => {});
  const problem = (line: string) => {
    problems.push(line);
    void deps.print(PREFIX + line, "stderr").catch(() => {});
  };

  async function finish(processed = false): Promise<void> {
    if (finished) return;
    finished = true;
    const failures = deps.inputFailures();
    for (const s of deps.sources()) {
      const reason = failures[s.id];
      if (reason) problem(`input ${s.type === "file" ? s.path : s.type === "hls" ? s.sourceUrl : s.id} failed: ${reason}`);
    }
    // Counted once the export (which waits for the clip list to settle) is over.
    if (deps.autoExport()) await deps.exporter.whenIdle();
    if (processed) out(`processed ${deps.sources().length} inputs, ${deps.clipCount()} clips found`);
    if (deps.autoExport()) {
      const failure = deps.exporter.failure();
      const p = deps.exporter.progress();
      const timeline = deps.exporter.lastTimeline();
      if (failure) problem(`export failed: ${failure}`);
      else if (timeline) out(`timeline written to ${timeline}`);
      else if (p?.done) out(`exported ${p.curIndex} of ${p.total} clips`);
    }
    if (!deps.closeWhenFinished()) return;
    out(problems.length === 0 ? "finished" : `finished with ${problems.length} problem${problems.length === 1 ? "" : "s"}`);
    await deps.exit(problems.length === 0 ? 0 : 1);
  }

  async function start(): Promise<void> {
    // Replay-buffer clips are kept: their bytes exist only in the page's database.
    const cleared = await deps.clearClips();
    if (cleared > 0) out(`cleared ${cleared} earlier clip${cleared === 1 ? "" : "s"}`);
    await deps.settle();
    if (deps.sources().filter((s) => s.type === "file" || s.type === "hls").length === 0) problem("no inputs to process");
    await deps.findClips({ keepClips: true });
  }

  // An unattended run of a configuration that does not exist would wait for it for ever.
  let checked = false;
  createEffect(() => {
    if (checked || !(deps.autoStart() || deps.closeWhenFinished()) || !deps.applied()) return;
    checked = true;
    void (async () => {
      const text = unknownConfigText(deps.configId(), await deps.knownConfigIds());
      if (text === undefined) return void setConfigKnown(true);
      finished = true;
      problem(text);
      // Only a run asked to close ends the program; with -s alone the window stays for the user.
      if (deps.closeWhenFinished()) await deps.exit(BAD_USAGE);
    })().catch((err: unknown) => {
      problem(`could not read the configurations: ${err instanceof Error ? err.message : String(err)}`);
      void deps.exit(BAD_USAGE);
    });
  });

  createEffect(() => {
    if (started || !deps.autoStart() || !configKnown() || deps.loadedConfigId() !== deps.configId()) return;
    started = true;
    start().catch((err: unknown) => {
      problem(`could not start: ${err instanceof Error ? err.message : String(err)}`);
      void finish();
    });
  });

  // Progress: one line when an input starts and one per tenth of it done.
  createEffect(
    on(deps.jobState, (state) => {
      if (!started) return;
      if (state.status === "started") {
        const list = deps.sources();
        const input = list[state.curInputIndex];
        reported = -1;
        const name = input?.type === "file" ? input.path : input?.type === "hls" ? input.sourceUrl : input?.type;
        out(`input ${state.curInputIndex + 1} of ${list.length}: ${name}`);
      } else if (state.status === "done") {
        void finish(true);
      } else if (state.status === "stopped") {
        problem("processing was stopped");
        void finish();
      }
    }),
  );
  createEffect(() => {
    const state = deps.jobState();
    if (!started || state.status !== "started") return;
    const list = deps.sources();
    const input = list[state.curInputIndex];
    const progress = input ? deps.sourceState(input.id)?.progress : undefined;
    if (progress === undefined) return;
    const tenth = Math.floor(progress / 10);
    if (tenth <= reported || tenth === 0) return;
    reported = tenth;
    out(`input ${state.curInputIndex + 1} of ${list.length}: ${Math.round(progress)}%`);
  });

  return { problems: () => problems };
}
