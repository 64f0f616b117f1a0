import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { invoke as shellInvoke, type ShellBridge } from "../bridge";
import { lineClasses } from "../terminal/Terminal";
import { captureConsole } from "../../tests/support/console";
import { testServices, type TestServices } from "../../tests/support/services";
import { createDialogs } from "./dialogs";
import { startEffectModules } from "./EffectsRoot";
import { openTerminal } from "./terminal";
import { analytics, createUsage } from "./usage";

let logs: string[];
let app: TestServices;
beforeEach(() => {
  app = testServices();
  logs = captureConsole(0);
});
afterEach(() => {
  vi.restoreAllMocks();
  delete (globalThis as { window?: unknown }).window;
});

function installShell(answer: (name: string, args: object) => unknown) {
  const invoke = vi.fn(async (name: string, args: object) => answer(name, args));
  const bridge: ShellBridge = { label: "main", invoke, listen: () => 1, unlisten: () => {}, ready: () => {} };
  (globalThis as { window?: unknown }).window = { __ZELVANE__: bridge };
  return invoke;
}

describe("effects root", () => {
  test("a module that throws is logged and the later ones still start", () => {
    const started: string[] = [];
    createRoot((dispose) => {
      startEffectModules([
        { name: "first", start: () => void started.push("first") },
        { name: "broken", start: () => { throw new Error("boom"); } },
        { name: "last", start: () => void started.push("last") },
      ], app);
      dispose();
    });
    expect(started).toEqual(["first", "last"]);
    expect(logs).toEqual(["Error in effect broken Error: boom"]);
  });
});

describe("command line", () => {
  const m = (value: unknown, occurrences = 1) => ({ value, occurrences });

  test("input replaces the whole source list by the given files", async () => {
    await app.db.sources.add({ id: "old", type: "file", path: "/old.mp4", transcode: true });
    await app.cli.apply({ input: m(["a.mp4", "b.mp4"], 2), output: m(null, 0) });
    const sources = await app.db.sources.toArray();
    expect(sources.map((s) => ({ ...s, id: s.id.length }))).toEqual(
      expect.arrayContaining([
        { id: 21, type: "file", path: "a.mp4", transcode: false },
        { id: 21, type: "file", path: "b.mp4", transcode: false },
      ]),
    );
    expect(sources).toHaveLength(2);
    expect(logs.some((l) => l.endsWith("--input a.mp4,b.mp4"))).toBe(true);
    expect(app.storage.getItem("folder")).toBeNull(); // not given: no handler
  });

  test("inputs keep the command line's order in the stored list, which the run follows", async () => {
    const paths = Array.from({ length: 20 }, (_, i) => `/v/in${String(i + 1).padStart(2, "0")}.mp4`);
    await app.cli.apply({ input: m(paths, paths.length) });
    const stored = await app.db.sources.toArray();
    expect(stored.map((s) => s.type === "file" && s.path)).toEqual(paths);
    for (const s of stored) expect(s.id).toMatch(/^[0-9a-zA-Z_-]{21}$/);
  });

  test("settings and flags, with a failing handler logged and the rest still applied", async () => {
    const invoke = installShell((name) => {
      if (name === "shell.window.minimize") throw "no such window";
      return null;
    });
    await app.cli.apply({
      minimized: m(null),
      output: m("/tmp/out"),
      config: m("valorant"),
      "auto-start": m(null),
      "auto-export": m(null),
      "close-when-finished": m(null),
    });
    expect(app.settings.get("folder")).toBe("/tmp/out");
    expect(app.settings.get("selectedConfigId")).toBe("valorant");
    expect(app.settings.get("autoExport")).toBe(true);
    expect([app.cli.autoStartRequested(), app.cli.closeWhenFinishedRequested()]).toEqual([true, true]);
    expect(invoke).toHaveBeenCalledWith("shell.window.minimize", { label: "main" });
    expect(logs.filter((l) => l.includes("[cli]") && l.includes("no such window"))).toHaveLength(1);
  });
});

describe("terminal", () => {
  test.each([
    ["$ ffmpeg -i a.mp4", ["command"]],
    ["[clip] [warn] slow", ["warning"]],
    ["[concat] [error] failed", ["error"]],
    ["[fatal] out of memory", ["error"]],
    ["[ui] Done [warn] two", ["warning", "success"]],
    ["frame=  10 fps=0.0", []],
  ])("%j is styled %j", (line, classes) => {
    const on = Object.entries(lineClasses(line)).filter(([, v]) => v).map(([k]) => k);
    expect(on.sort()).toEqual([...classes].sort());
  });

  test("an existing terminal window is shown, otherwise one is created", async () => {
    let exists = false;
    const invoke = installShell((name) => (name === "shell.window.show" ? exists : null));
    await openTerminal(shellInvoke);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["shell.window.show", "shell.window.create"]);
    expect(invoke.mock.calls[1]![1]).toEqual({
      label: "terminal", url: "terminal/index.html", title: "Zelvane v0.15.9 - Terminal", width: 800, height: 600, center: true, visible: true,
    });
    exists = true;
    invoke.mockClear();
    await openTerminal(shellInvoke);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["shell.window.show"]);
  });

  test("outside the shell it fails with the desktop-only text", async () => {
    await expect(openTerminal(shellInvoke)).rejects.toThrow("This feature is only available on desktop.");
  });
});

describe("usage reporting", () => {
  test("events reach the reporter given; without one nothing is recorded", () => {
    const reporter = vi.fn();
    analytics({ usage: createUsage(reporter) });
    createUsage(reporter).record("Found clips", { clips: 3 });
    expect(() => analytics({ usage: createUsage() })).not.toThrow();
    expect(reporter.mock.calls).toEqual([["Opened the app", undefined], ["Found clips", { clips: 3 }]]);
  });
});

describe("dialog service", () => {
  // What a promise has come to after pending work has run: its value, or "pending".
  const state = <T,>(p: Promise<T>) => Promise.race([p, new Promise<"pending">((r) => setTimeout(() => r("pending"), 0))]);

  test("a dialog opened over another settles the earlier caller as dismissed", async () => {
    const dialogs = createDialogs();
    const first = dialogs.custom<string>(() => "form");
    const confirmation = dialogs.confirm({ children: "Sure?" });
    expect(await state(first)).toBeUndefined();
    const notice = dialogs.alert("Noted");
    expect(await state(confirmation)).toBe(false);
    expect(await state(notice)).toBe("pending");
  });

  test("the dialog shown answers its caller once, with the value it was closed with", async () => {
    const dialogs = createDialogs();
    const answer = dialogs.custom<string>(() => "form");
    const entry = dialogs.current()!;
    await dialogs.close(entry, "picked");
    await dialogs.close(entry, "again");
    expect(await answer).toBe("picked");
    expect(dialogs.current()).toBeUndefined();
  });
});
