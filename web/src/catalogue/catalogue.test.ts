import SparkMD5 from "spark-md5";
import { describe, expect, test, vi } from "vitest";
import { configLoaders, configsHash, loadCatalogueConfig, loaderKey, newTriggerTemplate } from "./index";
import { coverHashOf, fetchConfigsList, resolveCovers } from "./list";
import type { CatalogueConfig, ConfigListEntry } from "./types";

const entries = await fetchConfigsList();
const loaded = new Map<string, CatalogueConfig>();
for (const key of Object.keys(configLoaders)) {
  const id = key.slice("../configs/".length, -".json".length);
  loaded.set(id, (await configLoaders[key]!()).default);
}

describe("list and digest", () => {
  test("the digest is the MD5 of the sorted listed ids", () => {
    const ids = entries.map((e) => e.id).sort();
    expect(entries).toHaveLength(54);
    expect(SparkMD5.hash(ids.join(""))).toBe("bda252336226ce3eebe139d8a8c9784a");
    expect(configsHash).toBe("bda252336226ce3eebe139d8a8c9784a");
  });

  test("entries come in the order of their file names", () => {
    const names = entries.map((e) => e.id + ".json");
    expect(names).toEqual([...names].sort());
    const ids = entries.map((e) => e.id);
    expect(ids.indexOf("apex-legends-stat-tracker")).toBeLessThan(ids.indexOf("apex-legends"));
    expect(ids.indexOf("apex-legends-tensorflow")).toBeLessThan(ids.indexOf("apex-legends"));
  });

  test("every entry matches its module, and listed trigger ids are unique", () => {
    const all: string[] = [];
    for (const e of entries) {
      const config = loaded.get(e.id)!;
      expect(e.custom).toBe(false);
      expect(config.title).toBe(e.title);
      expect(config.triggers.map((t) => t.id)).toEqual(e.triggerIds);
      all.push(...e.triggerIds);
    }
    expect(all).toHaveLength(230);
    expect(new Set(all).size).toBe(230);
  });

  test("47 pictures serve the 54 entries; the variants of a game share one", () => {
    const cover = (id: string) => entries.find((e) => e.id === id)!.cover;
    expect(new Set(entries.map((e) => e.cover)).size).toBe(47);
    for (const group of [
      ["apex-legends", "apex-legends-stat-tracker", "apex-legends-tensorflow"],
      ["cod-warzone", "cod-warzone-stat-tracker", "cod-warzone-tensorflow"],
      ["league-of-legends", "league-of-legends-stat-tracker", "league-of-legends-spectator"],
      ["valorant", "valorant-tensorflow"],
    ]) {
      expect(new Set(group.map(cover)).size).toBe(1);
    }
    expect(cover("cod-warzone-2")).not.toBe(cover("cod-warzone"));
    for (const e of entries) expect(e.cover).toMatch(/\/[0-9a-f]{32}\.png$/);
  });
});

describe("cover resolution", () => {
  test.each([
    ["/assets/0123456789abcdef0123456789abcdef-1a2b3c4d.png", "0123456789abcdef0123456789abcdef"],
    ["../covers/0123456789abcdef0123456789abcdef.png", "0123456789abcdef0123456789abcdef"],
    ["/assets/.png", ""],
    ["", ""],
  ])("hash of %j is %j", (path, hash) => {
    expect(coverHashOf(path)).toBe(hash);
  });

  test("unparsable asset paths and unknown covers are warned about and left alone", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const list: ConfigListEntry[] = [
      { title: "A", id: "a", cover: "../covers/aaaa.png", custom: false, triggerIds: [] },
      { title: "B", id: "b", cover: "../covers/bbbb.png", custom: false, triggerIds: [] },
    ];
    const out = resolveCovers(list, ["/assets/aaaa-12345678.png", "/assets/-x.png"], "http://h/app/assets/list.js");
    expect(out.map((e) => e.cover)).toEqual(["http://h/assets/aaaa-12345678.png", "../covers/bbbb.png"]);
    const texts = warn.mock.calls.map((c) => c.slice(2).join(" "));
    expect(texts).toEqual(["Could not parse cover hash from /assets/-x.png", "Could not find cover path b"]);
    warn.mockRestore();
  });
});

describe("modules", () => {
  test("the loader map has the listed, template and tuning configurations", () => {
    expect(Object.keys(configLoaders)).toHaveLength(59);
    for (const id of ["custom-config", "custom-trigger", "debug-thresholds-by-10", "debug-thresholds-duplicate", "debug-image-average"]) {
      expect(configLoaders[loaderKey(id)]).toBeTypeOf("function");
      expect(entries.some((e) => e.id === id)).toBe(false);
    }
  });

  test("the template configuration holds exactly the new-trigger template", async () => {
    const config = await loadCatalogueConfig("custom-config");
    expect(config?.title).toBe("Custom game config");
    expect(config?.triggers).toEqual([newTriggerTemplate()]);
    expect(newTriggerTemplate()).not.toBe(newTriggerTemplate());
    expect(await loadCatalogueConfig("no-such-game")).toBeUndefined();
  });

  test("17 triggers across all modules are anchored at the bottom, none at the right", () => {
    const triggers = [...loaded.values()].flatMap((c) => c.triggers ?? []);
    expect(triggers.filter((t) => t.cropFunction?.yAnchor === "bottom")).toHaveLength(17);
    expect(triggers.every((t) => !t.cropFunction || t.cropFunction.xAnchor === "left")).toBe(true);
  });

  const trigger = (configId: string, id: string) => loaded.get(configId)!.triggers.find((t) => t.id === id)!;

  test("quirks are kept as shipped", () => {
    expect(trigger("cod-vanguard", "vanguard ").title).toBe("double kill");
    const multi = trigger("apex-legends-tensorflow", "apex-multi");
    expect([multi.cropFunction!.x, multi.cropFunction!.y, multi.cropFunction!.width, multi.cropFunction!.height]).toEqual([
      "49.21875", "70.619658", "1.682692", "2.991453",
    ]);
    const players = trigger("apex-legends-stat-tracker", "apex-players-remaining");
    expect(players.matchesRequired).toBeUndefined();
    expect(players.cropFunction!.matchesRequired).toBe(4);
    for (const id of ["league-deaths", "league-assists"]) {
      const linked = trigger("league-of-legends-stat-tracker", id);
      expect(linked.linkedTo).toBe("league-kills");
      expect([linked.cropFunction, linked.filters, linked.ai]).toEqual([undefined, undefined, undefined]);
    }
    const goal = trigger("rocket-league", "rl-goal");
    expect([goal.secondsBefore, goal.secondsAfter]).toEqual([undefined, undefined]);
    const dup = loaded.get("debug-image-average")!.triggers.map((t) => t.id);
    expect(dup).toEqual(["warzone-kill", "warzone-victory"]);
    expect(trigger("valorant-tensorflow", "valorant-tf-kill").ai).toEqual({ type: "tensorflow", modelDir: "data\\tensorflow-models\\valorant-kill" });
  });

  test("listed triggers: classifiers have no parser, text triggers one threshold filter", () => {
    for (const e of entries) {
      for (const t of loaded.get(e.id)!.triggers) {
        if (t.linkedTo) continue;
        if (t.ai?.type === "tensorflow") expect(t.parser).toBeUndefined();
        else {
          expect(t.ai).toEqual({ type: "ocr" });
          expect(t.filters).toHaveLength(1);
          expect(t.filters![0]!.type).toBe("threshold");
          expect(["regex", "stat-tracker"]).toContain(t.parser?.type);
        }
      }
    }
  });
});
