// Unattended runs from the command line (-s, -e, -C): start "Find Clips" once the
// configuration and the inputs are in place, report progress as lines on the program's
// standard output, and when the run and its export are over close the program with an
// exit status that says whether every input was processed and every clip written.
import { createEffect, on, type Accessor } from "solid-js";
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
  // True once the command line has been applied and the configuration is loaded.
  ready: Accessor<boolean>;
  jobState: Accessor<RunStatus>;
  findClips(): Promise<void>;
  clearClips(): Promise<void>;
  // Settles once the page's live lists show what the database holds (the inputs the
  // command line stored, no clips), so that the run starts on them.
  settle(): Promise<void>;
  sources: Accessor<readonly StoredSource[]>;
  sourceState(id: string): SourceState | undefined;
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

export function createUnattended(deps: UnattendedDeps): { problems: () => readonly string[] } {
  const problems: string[] = [];
  let started = false;
  let finished = false;
  let reported = -1;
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
    await deps.clearClips();
    await deps.settle();
    if (deps.sources().filter((s) => s.type === "file" || s.type === "hls").length === 0) problem("no inputs to process");
    await deps.findClips();
  }

  createEffect(() => {
    if (started || !deps.autoStart() || !deps.ready()) return;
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
