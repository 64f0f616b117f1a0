import { createEffect, createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { captureConsole } from "../../tests/support/console";
import { eventually } from "../../tests/support/eventually";
import { testServices, type TestServices } from "../../tests/support/services";
import { ocrTrigger } from "../../tests/support/triggers";
import { errorText } from "../errors";
import type { StoredTrigger } from "../storage/types";
import { idListDigest } from "./digest";
import { onDeleteTrigger, onEditTrigger, onSelectConfig } from "./effects";
import { exportConfig, importTexts } from "./ConfigsPanel";
import { shellBridge, type Bridge } from "../bridge";
import { builtInCatalogue, importedNotice, normaliseId, validateConfigText, type Library } from "./library";

let logs: string[];
let app: TestServices;
let lib: Library;
let db: TestServices["db"];
beforeEach(() => {
  app = testServices();
  lib = app.library;
  db = app.db;
  logs = captureConsole();
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const trigger = (id: string, configId = "mine", extra: Partial<StoredTrigger> = {}): StoredTrigger => ocrTrigger(id, { configId, ...extra });

describe("digest", () => {
  test("custom configurations do not count; order does not matter; a changed id does", () => {
    const base = [{ id: "b", custom: false }, { id: "a", custom: false }];
    const d = idListDigest(base);
    expect(d).toMatch(/^[0-9a-f]{32}$/);
    expect(idListDigest([...base].reverse())).toBe(d);
    expect(idListDigest([...base, { id: "mine", custom: true }])).toBe(d);
    expect(idListDigest([{ id: "b", custom: false }, { id: "c", custom: false }])).not.toBe(d);
  });
});

describe("replication", () => {
  test("copies the catalogue once, restores deleted built-ins and keeps edited ones", async () => {
    await lib.replicateConfigs();
    expect(await db.configs.count()).toBe(54);
    expect(logs).toEqual(["replicating configs...", "configs up to date"]);

    const put = vi.spyOn(db.configs, "bulkAdd");
    await lib.replicateConfigs();
    expect(put).not.toHaveBeenCalled();
    expect(logs.at(-1)).toBe("configs up to date");

    await db.configs.delete("fortnite");
    await db.configs.update("valorant", { title: "My Valorant" });
    await lib.replicateConfigs();
    expect((await db.configs.get("fortnite"))?.title).toBe("Fortnite");
    expect((await db.configs.get("valorant"))?.title).toBe("My Valorant");
  });

  test("a store that cannot be brought in step is an error", async () => {
    const { library } = testServices({ catalogue: { ...builtInCatalogue, hash: "0".repeat(32) } });
    await expect(library.replicateConfigs()).rejects.toThrow("configs not in sync after replication");
    expect(logs.at(-1)).toBe("config replication failed ❌");
  });

  test("triggers of a built-in configuration are copied with their configId; edits survive", async () => {
    await lib.replicateConfigs();
    await lib.replicateTriggers("among-us");
    const stored = await db.triggers.where("configId").equals("among-us").toArray();
    expect(stored.map((t) => t.id).sort()).toEqual(["among-us-crewmate", "among-us-defeat", "among-us-imposter", "among-us-victory"]);
    expect(logs.slice(-2)).toEqual(["replicating 'among-us'...", "successfully replicated 'among-us' ✔️"]);

    await db.triggers.update("among-us-imposter", { title: "edited" });
    await db.triggers.delete("among-us-defeat");
    await lib.replicateTriggers("among-us");
    expect((await db.triggers.get("among-us-imposter"))?.title).toBe("edited");
    expect(await db.triggers.get("among-us-defeat")).toBeDefined();
    await lib.replicateTriggers("among-us");
    expect(logs.at(-1)).toBe("triggers of 'among-us' up to date");
  });

  test.each([
    ["no catalogue definition", "nope", "no config for nope"],
    ["no stored configuration", "fortnite", "no db config for fortnite"],
  ])("%s", async (_, id, message) => {
    await expect(lib.replicateTriggers(id)).rejects.toThrow(message);
  });
});

describe("loaded configuration", () => {
  test("triggers come in ascending id order; a missing id fails", async () => {
    await db.configs.add({ id: "mine", title: "Mine", custom: true, triggerIds: ["c", "a", "b"] });
    await db.triggers.bulkAdd([trigger("b"), trigger("c"), trigger("a"), trigger("other", "else")]);
    const config = await lib.loadConfig("mine");
    expect(config.triggers.map((t) => t.id)).toEqual(["a", "b", "c"]);
    expect(config).not.toHaveProperty("triggerIds");
    await expect(lib.loadConfig("gone")).rejects.toThrow("Config gone not found");
  });

  test.each([
    ["drag right past the edge", { x: 95 }, { x: 90, width: 10 }],
    ["drag left past the edge", { x: -5 }, { x: 0 }],
    ["widen beyond the frame", { width: 95 }, { width: 90 }],
    ["move and widen in one batch", { x: 80, width: 50 }, { x: 80, width: 20 }],
    ["tall rectangle low down", { y: 85, height: 30 }, { y: 85, height: 15 }],
    ["drag down past the bottom edge", { y: 95 }, { y: 90, height: 10 }],
    ["drag up past the top edge", { y: -5 }, { y: 0, height: 10 }],
    ["move down and heighten in one batch", { y: 80, height: 50 }, { y: 80, height: 20 }],
  ])("crop: %s", (_, edit, expected) => {
    lib.setLoadedConfig({ id: "mine", title: "Mine", custom: true, triggers: [trigger("t")] });
    lib.setCrop("t", edit);
    expect(lib.loadedConfig()!.triggers[0]!.cropFunction).toMatchObject(expected);
  });

  test("crop values given as text are read as numbers", () => {
    const t = trigger("t");
    t.cropFunction = { ...t.cropFunction!, x: "49.21875", width: "1.682692" };
    lib.setLoadedConfig({ id: "mine", title: "Mine", custom: true, triggers: [t] });
    lib.setCrop("t", { x: 99 });
    expect(lib.loadedConfig()!.triggers[0]!.cropFunction!.x).toBeCloseTo(98.317308);
  });

  test("filter colour and threshold are clamped", () => {
    lib.setLoadedConfig({ id: "mine", title: "Mine", custom: true, triggers: [trigger("t")] });
    lib.setFilter("t", { r: 300, g: -4, b: 12, threshold: 200 });
    expect(lib.loadedConfig()!.triggers[0]!.filters![0]).toMatchObject({ r: 255, g: 0, b: 12, threshold: 128 });
    lib.setFilter("t", { threshold: -1 });
    expect(lib.loadedConfig()!.triggers[0]!.filters![0]).toMatchObject({ threshold: 0 });
  });
});

describe("effects", () => {
  test("ten quick edits of the selected trigger cause one write, 500 ms after the last", async () => {
    await db.triggers.bulkAdd([trigger("a"), trigger("b")]);
    lib.setLoadedConfig({ id: "mine", title: "Mine", custom: true, triggers: [trigger("a"), trigger("b")] });
    app.settings.set("selectedTriggerId", "a");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const put = vi.spyOn(db.triggers, "put");
    const dispose = createRoot((dispose) => {
      onEditTrigger(app);
      return dispose;
    });
    for (let i = 1; i <= 10; i++) {
      if (i > 1) vi.advanceTimersByTime(40);
      lib.setCrop("a", { x: 10 + i });
    }
    lib.setEnabled("b", false); // not the selected trigger: stays in memory
    expect(put).not.toHaveBeenCalled();
    vi.advanceTimersByTime(499);
    expect(put).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(put).toHaveBeenCalledTimes(1);
    expect(put.mock.calls[0]![0]).toMatchObject({ id: "a", configId: "mine", cropFunction: { x: 20 } });
    vi.useRealTimers();
    await eventually(() => expect(logs).toContain("Saved trigger settings"));
    expect((await db.triggers.get("a"))?.cropFunction?.x).toBe(20);
    expect((await db.triggers.get("b"))?.enabled).toBe(true);
    dispose();
  });

  test.each([
    ["no further edit", false],
    ["an edit of the next configuration's trigger", true],
  ])("an edit made 200 ms before switching configuration is written, with %s", async (_, editNext) => {
    await db.triggers.bulkAdd([trigger("a"), trigger("other", "else")]);
    lib.setLoadedConfig({ id: "mine", title: "Mine", custom: true, triggers: [trigger("a")] });
    app.settings.set("selectedTriggerId", "a");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const dispose = createRoot((dispose) => {
      onEditTrigger(app);
      return dispose;
    });
    lib.setCrop("a", { x: 33 });
    vi.advanceTimersByTime(200);
    lib.setLoadedConfig({ id: "else", title: "Else", custom: true, triggers: [trigger("other", "else")] });
    app.settings.set("selectedTriggerId", "other");
    if (editNext) lib.setCrop("other", { x: 44 });
    vi.advanceTimersByTime(500);
    vi.useRealTimers();
    await eventually(async () => expect((await db.triggers.get("a"))?.cropFunction?.x).toBe(33));
    await eventually(async () => expect((await db.triggers.get("other"))?.cropFunction?.x).toBe(editNext ? 44 : 10));
    dispose();
  });

  test("a remembered trigger selection is cleared before anything loads, then follows the config", () => {
    app.settings.set("selectedTriggerId", "from-last-run");
    const dispose = createRoot((dispose) => {
      onDeleteTrigger(app);
      return dispose;
    });
    expect(app.settings.get("selectedTriggerId")).toBeUndefined();
    lib.setLoadedConfig({ id: "mine", title: "Mine", custom: true, triggers: [trigger("x"), trigger("y")] });
    app.settings.set("selectedTriggerId", "y");
    expect(app.settings.get("selectedTriggerId")).toBe("y");
    app.settings.set("selectedTriggerId", "gone");
    expect(app.settings.get("selectedTriggerId")).toBe("x");
    dispose();
  });

  test("selecting a built-in configuration loads it and copies its triggers", async () => {
    await lib.replicateConfigs();
    const dispose = createRoot((dispose) => {
      onSelectConfig(app);
      return dispose;
    });
    app.settings.set("selectedConfigId", "undefined");
    app.settings.set("selectedConfigId", "rocket-league");
    await eventually(() => expect(lib.loadedConfig()?.triggers.map((t) => t.id)).toEqual(["rl-goal"]));
    expect(lib.loadedConfig()?.triggers[0]?.configId).toBe("rocket-league");

    app.settings.set("selectedConfigId", "not-there");
    await eventually(() => expect(logs).toContain("Config not-there not found"));
    expect(lib.loadedConfig()?.id).toBe("rocket-league");
    dispose();
  });

  test("a built-in configuration is never loaded without its triggers (an unattended first start would find nothing)", async () => {
    await lib.replicateConfigs();
    const seen: number[] = [];
    const dispose = createRoot((dispose) => {
      onSelectConfig(app);
      createEffect(() => {
        const loaded = lib.loadedConfig();
        if (loaded) seen.push(loaded.triggers.length);
      });
      return dispose;
    });
    app.settings.set("selectedConfigId", "rocket-league");
    await eventually(() => expect(lib.loadedConfig()?.triggers.map((t) => t.id)).toEqual(["rl-goal"]));
    expect(seen.every((n) => n === 1)).toBe(true);
    dispose();
  });

  test("a configuration chosen before the built-ins are copied in (first start with -c) loads once they are", async () => {
    const dispose = createRoot((dispose) => {
      onSelectConfig(app);
      return dispose;
    });
    app.settings.set("selectedConfigId", "rocket-league");
    await new Promise((r) => setTimeout(r, 20));
    expect(lib.loadedConfig()).toBeUndefined();
    await lib.replicateConfigs();
    await eventually(() => expect(lib.loadedConfig()?.triggers.map((t) => t.id)).toEqual(["rl-goal"]));
    dispose();
  });
});

describe("create, delete, export", () => {
  test.each([
    ["My Config!", "my-config-"],
    ["already-fine-9", "already-fine-9"],
    ["Ünïcode_id", "-n-code-id"],
  ])("id %j becomes %j", (typed, id) => {
    expect(normaliseId(typed)).toBe(id);
  });

  test("create selects the new configuration; an existing id fails", async () => {
    await lib.createConfig("mine", "Mine");
    expect(await db.configs.get("mine")).toEqual({ id: "mine", title: "Mine", custom: true, triggerIds: [] });
    expect(app.settings.get("selectedConfigId")).toBe("mine");
    await expect(lib.createConfig("mine", "Again")).rejects.toThrow();
    expect((await db.configs.get("mine"))?.title).toBe("Mine");
  });

  test("delete removes the configuration, its triggers and the selection", async () => {
    await db.configs.bulkAdd([{ id: "mine", title: "Mine", custom: true, triggerIds: ["a"] }, { id: "other", title: "O", custom: true, triggerIds: ["b"] }]);
    await db.triggers.bulkAdd([trigger("a"), trigger("b", "other")]);
    app.settings.set("selectedConfigId", "mine");
    await lib.deleteConfig("mine");
    expect(await db.configs.get("mine")).toBeUndefined();
    expect((await db.triggers.toArray()).map((t) => t.id)).toEqual(["b"]);
    expect(app.settings.get("selectedConfigId")).toBeUndefined();
  });

  test("an exported configuration imports back under a new id", async () => {
    await db.configs.add({ id: "mine", title: "Mine", custom: true, triggerIds: ["a"] });
    await db.triggers.add(trigger("a"));
    const text = await lib.exportConfigText("mine");
    expect(text).toContain('\n  "triggers": [');
    const parsed = JSON.parse(text);
    expect(parsed.triggers[0].configId).toBe("mine");
    const result = await lib.importConfigs([JSON.stringify({ ...parsed, id: "copy", triggers: [{ ...parsed.triggers[0], id: "a2" }] })]);
    expect(result).toEqual({ imported: ["copy"], failures: [] });
    expect(await db.configs.get("copy")).toEqual({ id: "copy", title: "Mine", custom: true, triggerIds: ["a2"] });
    // The copy's trigger belongs to the copy, whatever configId the file carried.
    expect((await db.triggers.get("a2"))?.configId).toBe("copy");
    await lib.deleteConfig("mine");
    expect(await db.triggers.get("a2")).toMatchObject({ id: "a2", configId: "copy" });
    await lib.deleteConfig("copy");
    expect(await db.triggers.count()).toBe(0);
  });
});

test("a configuration's own robust reading choice is stored, loaded, exported and imported; undefined drops it", async () => {
  await db.configs.add({ id: "mine", title: "Mine", custom: true, triggerIds: ["a"] });
  await db.triggers.add(trigger("a"));
  lib.setLoadedConfig(await lib.loadConfig("mine"));
  await lib.setRobustReading("mine", true);
  expect((await db.configs.get("mine"))?.robustReading).toBe(true);
  expect(lib.loadedConfig()?.robustReading).toBe(true);
  const parsed = JSON.parse(await lib.exportConfigText("mine"));
  expect(parsed.robustReading).toBe(true);
  await lib.importConfigs([JSON.stringify({ ...parsed, id: "copy", triggers: [{ ...parsed.triggers[0], id: "a2" }] })]);
  expect((await db.configs.get("copy"))?.robustReading).toBe(true);
  await lib.setRobustReading("mine", false);
  expect(lib.loadedConfig()?.robustReading).toBe(false);
  await lib.setRobustReading("mine", undefined);
  expect(await db.configs.get("mine")).toEqual({ id: "mine", title: "Mine", custom: true, triggerIds: ["a"] });
  expect(lib.loadedConfig() && "robustReading" in lib.loadedConfig()!).toBe(false);
  await expect(lib.setRobustReading("nothing", true)).rejects.toThrow("Config nothing not found");
});

describe("export in the window", () => {
  // The shell's side: a save dialog that answers `picked`, and the files written.
  function windowBridge(picked: (string | null)[]) {
    const written: { path: string; contents: string }[] = [];
    const calls: [string, object][] = [];
    const invoke = (async (name: string, args: Record<string, string>) => {
      calls.push([name, args]);
      if (name === "shell.dialog.save") return picked.shift() ?? null;
      if (name === "shell.fs.writeTextFile") return void written.push({ path: args.path!, contents: args.contents! });
      throw new Error(`unexpected ${name}`);
    }) as Bridge["invoke"];
    return { bridge: { ...shellBridge, invoke, insideShell: () => true }, written, calls };
  }

  test("asks where to save and writes the file through the shell, every time; cancelling writes nothing", async () => {
    const shell = windowBridge(["/home/u/mine.json", null, "/home/u/again.json"]);
    const app = testServices({ bridge: shell.bridge });
    await app.db.configs.add({ id: "mine", title: "Mine", custom: true, triggerIds: ["a"] });
    await app.db.triggers.add(trigger("a"));
    for (let i = 0; i < 3; i++) await exportConfig(app, "mine");
    expect(shell.calls[0]).toEqual(["shell.dialog.save", { defaultPath: "mine.json", filters: [{ name: "JSON files", extensions: ["json"] }] }]);
    expect(shell.written.map((w) => w.path)).toEqual(["/home/u/mine.json", "/home/u/again.json"]);
    expect(shell.written[0]!.contents).toBe(await app.library.exportConfigText("mine"));
    expect(app.shownNotices).toEqual([]);
  });

  test("a failure to write is shown", async () => {
    const shell = windowBridge(["/nowhere/mine.json"]);
    const invoke = shell.bridge.invoke;
    shell.bridge.invoke = (async (name: string, args: never) => {
      if (name === "shell.fs.writeTextFile") throw new Error("path not allowed: /nowhere/mine.json");
      return invoke(name as "shell.dialog.save", args);
    }) as Bridge["invoke"];
    const app = testServices({ bridge: shell.bridge });
    await app.db.configs.add({ id: "mine", title: "Mine", custom: true, triggerIds: [] });
    await exportConfig(app, "mine");
    expect(app.shownNotices).toEqual(["error: path not allowed: /nowhere/mine.json"]);
  });
});

describe("import", () => {
  const crop = { x: 1, y: 1, width: 5, height: 5 };
  const good = { id: "g", title: "G", triggers: [{ id: "t1", cropFunction: crop, parser: { type: "regex", regex: "x" }, filters: [{ type: "none" }] }] };
  const withTrigger = (t: object) => JSON.stringify({ ...good, triggers: [t] });
  const withConfig = (fields: object) => JSON.stringify({ ...good, ...fields });
  const t1 = good.triggers[0]!;

  test.each([
    ["not JSON", "{", /JSON/],
    ["not an object", "[1]", "Invalid JSON"],
    ["null", "null", "Invalid JSON"],
    ["no id", JSON.stringify({ title: "T", triggers: [] }), "Config missing id"],
    ["no title", JSON.stringify({ id: "x", triggers: [] }), "Config x missing title"],
    ["no triggers", JSON.stringify({ id: "x", title: "X" }), "Config x missing triggers"],
    ["trigger without id", withTrigger({ cropFunction: {} }), "Trigger missing id"],
    ["trigger without crop", withTrigger({ id: "t", parser: {}, filters: [{}] }), "Trigger t missing cropFunction"],
    ["trigger without parser", withTrigger({ id: "t", cropFunction: {}, filters: [{}] }), "Trigger t missing parser"],
    ["trigger with empty filters", withTrigger({ id: "t", cropFunction: {}, parser: {}, filters: [] }), "Trigger t missing filter"],
    // Fields the page reads must have the type it reads them as.
    ["a numeric id", withConfig({ id: 7 }), "Config invalid id"],
    ["a numeric title", withConfig({ title: 12 }), "Config g invalid title"],
    ["a cover that is not text", withConfig({ cover: {} }), "Config g invalid cover"],
    ["triggers that are not a list", withConfig({ triggers: { t1 } }), "Config g invalid triggers"],
    ["a trigger that is not an object", withConfig({ triggers: ["t1"] }), "Trigger missing id"],
    ["a numeric trigger id", withTrigger({ ...t1, id: 3 }), "Trigger invalid id"],
    ["a numeric trigger title", withTrigger({ ...t1, title: 3 }), "Trigger t1 invalid title"],
    ["enabled given as text", withTrigger({ ...t1, enabled: "yes" }), "Trigger t1 invalid enabled"],
    ["secondsBefore given as text", withTrigger({ ...t1, secondsBefore: "5" }), "Trigger t1 invalid secondsBefore"],
    ["a crop that is a list", withTrigger({ ...t1, cropFunction: [1, 2, 3, 4] }), "Trigger t1 invalid cropFunction"],
    ["a crop edge that is not a number", withTrigger({ ...t1, cropFunction: { ...crop, width: "wide" } }), "Trigger t1 invalid cropFunction"],
    ["a parser without a pattern", withTrigger({ ...t1, parser: { type: "regex" } }), "Trigger t1 invalid parser"],
    ["a filter that is not an object", withTrigger({ ...t1, filters: [42] }), "Trigger t1 invalid filters"],
    ["a threshold filter without its colour", withTrigger({ ...t1, filters: [{ type: "threshold", threshold: 4 }] }), "Trigger t1 invalid filters"],
    ["a recogniser without a type", withTrigger({ ...t1, ai: {} }), "Trigger t1 invalid ai"],
  ])("%s is refused", (_, text, message) => {
    expect(() => validateConfigText(text)).toThrow(message);
  });

  test("no built-in configuration, exported, has a field of the wrong type (crop edges may be decimal text)", async () => {
    const list = await builtInCatalogue.list();
    let passed = 0;
    for (const { id, title } of list) {
      const definition = await builtInCatalogue.load(id);
      // What an export of it holds once its triggers are in the store.
      const text = JSON.stringify({ id, title, custom: false, triggers: definition!.triggers.map((t) => ({ ...t, configId: id })) });
      try {
        validateConfigText(text);
        passed++;
      } catch (err) {
        // Classifier and stat triggers may lack a parser or crop: such files were never importable.
        expect(errorText(err), id).toMatch(/^Trigger \S+ missing (parser|cropFunction|filter)$/);
      }
    }
    expect(passed).toBeGreaterThan(40);
  });

  test("a valid file is marked custom", () => {
    expect(validateConfigText(JSON.stringify({ ...good, custom: false })).custom).toBe(true);
  });

  test("the second of two files with one id is refused; the first is stored", async () => {
    await db.triggers.add(trigger("t1", "elsewhere", { title: "kept" }));
    const result = await lib.importConfigs([JSON.stringify(good), JSON.stringify({ ...good, title: "Second" }), "{"]);
    expect(result.imported).toEqual(["g"]);
    expect(result.failures[0]).toBe("Config g already exists");
    expect(result.failures).toHaveLength(2);
    expect(await db.configs.get("g")).toEqual({ id: "g", title: "G", custom: true, triggerIds: ["t1"] });
    expect((await db.triggers.get("t1"))?.title).toBe("kept"); // existing triggers are not replaced
    expect((await lib.importConfigs([JSON.stringify(good)])).failures).toEqual(["Config g already exists"]);
  });

  test("each file is stored on its own: one that fails to store does not take the others with it", async () => {
    // Two triggers with one id: the file validates but cannot be stored.
    const broken = JSON.stringify({ id: "broken", title: "B", triggers: [{ ...t1, id: "twice" }, { ...t1, id: "twice" }] });
    const result = await lib.importConfigs([JSON.stringify(good), broken, "{", JSON.stringify({ ...good, id: "h", triggers: [{ ...t1, id: "t2" }] })]);
    expect(result.imported).toEqual(["g", "h"]);
    expect(result.failures).toHaveLength(2);
    expect(result.failures[0]).toMatch(/^Config broken not stored: .*ConstraintError/);
    expect((await db.configs.toArray()).map((c) => c.id)).toEqual(["g", "h"]);
    expect((await db.triggers.toArray()).map((t) => [t.id, t.configId])).toEqual([["t1", "g"], ["t2", "h"]]);
  });

  test("importing picked files shows every failure and the count imported", async () => {
    const broken = JSON.stringify({ id: "broken", title: "B", triggers: [{ ...t1, id: "twice" }, { ...t1, id: "twice" }] });
    const unreadable = async () => {
      throw new Error("file vanished");
    };
    await importTexts(app, [async () => JSON.stringify(good), unreadable, async () => broken, async () => JSON.stringify({ ...good, title: 5 })]);
    expect(app.shownNotices[0]).toBe("error: file vanished");
    expect(app.shownNotices[1]).toMatch(/^error: Config broken not stored: .*ConstraintError/);
    expect(app.shownNotices.slice(2)).toEqual(["error: Config g invalid title", "success: Imported 1 config"]);
  });

  test.each([[1, "Imported 1 config"], [2, "Imported 2 configs"]])("notice for %i", (n, text) => {
    expect(importedNotice(n)).toBe(text);
  });
});

describe("triggers of the selected configuration", () => {
  test("add needs a selection, appends the template under the new id; delete drops it", async () => {
    await expect(lib.addTrigger("n", "N")).rejects.toThrow("No config selected");
    await db.configs.add({ id: "mine", title: "Mine", custom: true, triggerIds: ["b"] });
    await db.triggers.add(trigger("b"));
    app.settings.set("selectedConfigId", "mine");
    await lib.reloadSelectedConfig();

    await lib.addTrigger("a-new", "Fresh");
    expect((await db.configs.get("mine"))?.triggerIds).toEqual(["b", "a-new"]);
    expect(await db.triggers.get("a-new")).toMatchObject({ configId: "mine", title: "Fresh", parser: { regex: "TEXT" }, cropFunction: { x: 50, y: 50 } });
    expect(lib.loadedConfig()?.triggers.map((t) => t.id)).toEqual(["a-new", "b"]);
    await expect(lib.addTrigger("b", "Dup")).rejects.toThrow();

    lib.setRegex("b", "edited in memory");
    await lib.deleteTrigger("a-new");
    expect(await db.triggers.get("a-new")).toBeUndefined();
    expect((await db.configs.get("mine"))?.triggerIds).toEqual(["b"]);
    expect(lib.loadedConfig()?.triggers.map((t) => t.id)).toEqual(["b"]);
  });

  test("clearing custom configurations leaves only the catalogue", async () => {
    await lib.replicateConfigs();
    await db.configs.add({ id: "mine", title: "Mine", custom: true, triggerIds: ["a"] });
    await db.triggers.add(trigger("a"));
    await lib.clearAllCustomConfigs();
    expect(await db.configs.count()).toBe(54);
    expect(await db.configs.get("mine")).toBeUndefined();
    expect(await db.triggers.count()).toBe(0);
  });
});
