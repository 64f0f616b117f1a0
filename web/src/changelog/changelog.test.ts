import { describe, expect, it, vi } from "vitest";
import { createSettings } from "../storage/settings";
import { MemoryStorage } from "../../tests/support/memory-storage";
import { runChangelog, shouldShowChangelog, type ChangelogDeps } from "./changelog";
import { loadNotes, notesVersions } from "./notes";
import { VERSION } from "../version";

function harness(notes: Record<string, string>, stored: Record<string, string> = {}) {
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(stored)) storage.setItem(k, JSON.stringify(v));
  const settings = createSettings(storage);
  const shown: string[] = [];
  const log = { info: vi.fn(), warn: vi.fn(), error: vi.fn(), success: vi.fn() };
  const deps = (version: string, load?: ChangelogDeps["load"]): ChangelogDeps => ({
    version,
    settings,
    load: load ?? (async (v) => notes[v]),
    show: async (markdown) => void shown.push(markdown),
    log,
  });
  return { settings, shown, log, deps };
}

describe("release notes on start", () => {
  it.each([
    ["once", "0.0.0", "0.15.9", true],
    ["once", "0.15.8", "0.15.9", true],
    ["once", "0.15.9", "0.15.9", false],
    ["always", "0.15.9", "0.15.9", true],
    ["always", "0.0.0", "0.15.9", true],
    ["never", "0.0.0", "0.15.9", false],
    ["never", "0.15.8", "0.15.9", false],
  ] as const)("preference %s, last shown %s, running %s: shown %s", (preference, last, version, expected) => {
    expect(shouldShowChangelog(preference, last, version)).toBe(expected);
  });

  it("once: shown on the first start of a version, not on the next, again after an update", async () => {
    const h = harness({ "1.0.0": "# 1.0.0", "1.1.0": "# 1.1.0" });
    expect(await runChangelog(h.deps("1.0.0"))).toBe("shown");
    expect(h.settings.get("lastChangelogShown")).toBe("1.0.0");
    expect(await runChangelog(h.deps("1.0.0"))).toBe("skipped");
    expect(await runChangelog(h.deps("1.1.0"))).toBe("shown");
    expect(h.shown).toEqual(["# 1.0.0", "# 1.1.0"]);
    expect(h.log.info).toHaveBeenCalledWith("Displaying changelog for version 1.1.0");
  });

  it("always shows on every start; never shows nothing and writes nothing", async () => {
    const always = harness({ "1.0.0": "# notes" }, { changelogPreference: "always" });
    await runChangelog(always.deps("1.0.0"));
    await runChangelog(always.deps("1.0.0"));
    expect(always.shown).toHaveLength(2);
    const never = harness({ "1.0.0": "# notes" }, { changelogPreference: "never" });
    expect(await runChangelog(never.deps("1.0.0"))).toBe("skipped");
    expect(never.shown).toHaveLength(0);
    expect(never.settings.get("lastChangelogShown")).toBe("0.0.0");
  });

  it("an automated session sees the notes only when they are always shown", async () => {
    const once = harness({ "1.0.0": "# notes" });
    expect(await runChangelog({ ...once.deps("1.0.0"), automated: true })).toBe("skipped");
    const always = harness({ "1.0.0": "# notes" }, { changelogPreference: "always" });
    expect(await runChangelog({ ...always.deps("1.0.0"), automated: true })).toBe("shown");
  });

  it("the setting is written only once the dialog has closed", async () => {
    const h = harness({ "1.0.0": "# notes" });
    let closeDialog!: () => void;
    const run = runChangelog({ ...h.deps("1.0.0"), show: () => new Promise<void>((r) => (closeDialog = r)) });
    await vi.waitFor(() => expect(closeDialog).toBeDefined());
    expect(h.settings.get("lastChangelogShown")).toBe("0.0.0");
    closeDialog();
    await run;
    expect(h.settings.get("lastChangelogShown")).toBe("1.0.0");
  });

  it("a version without notes warns, leaves the setting and tries again on the next start", async () => {
    const h = harness({}, { lastChangelogShown: "0.15.8" });
    expect(await runChangelog(h.deps("9.9.9"))).toBe("missing");
    expect(h.log.warn).toHaveBeenCalledWith("No changelog found for version 9.9.9");
    expect(h.settings.get("lastChangelogShown")).toBe("0.15.8");
    expect(await runChangelog(h.deps("9.9.9"))).toBe("missing");
    expect(h.shown).toHaveLength(0);
  });

  it("a failed load is logged as an error and shows nothing", async () => {
    const h = harness({});
    const outcome = await runChangelog(h.deps("1.0.0", () => Promise.reject(new Error("chunk missing"))));
    expect(outcome).toBe("failed");
    expect(h.log.error).toHaveBeenCalledWith("could not load the changelog for version 1.0.0: chunk missing");
    expect(h.settings.get("lastChangelogShown")).toBe("0.0.0");
  });

  it("the running version has notes that start with a heading naming it", async () => {
    expect(notesVersions()).toContain(VERSION);
    const text = await loadNotes(VERSION);
    expect(text?.split("\n")[0]).toBe(`# Zelvane ${VERSION}`);
    for (const v of notesVersions()) expect((await loadNotes(v))?.startsWith(`# Zelvane ${v}\n`)).toBe(true);
    expect(await loadNotes("0.0.1")).toBeUndefined();
  });
});
