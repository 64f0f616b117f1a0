// The configuration library: keeps the stores in step with the built-in catalogue, holds
// the selected configuration as an editable LoadedConfig, and creates, deletes, imports
// and exports configurations.
import { createStore, produce, reconcile, unwrap } from "solid-js/store";
import { configsHash, loadCatalogueConfig, newTriggerTemplate } from "../catalogue";
import { fetchConfigsList } from "../catalogue/list";
import { errorText } from "../errors";
import { logger } from "../log";
import type { ZelvaneDb } from "../storage/db";
import type { SettingsStore } from "../storage/settings";
import type { StoredConfig, StoredTrigger } from "../storage/types";
import { idListDigest } from "./digest";

const log = logger("configs");

export interface LoadedConfig extends Omit<StoredConfig, "triggerIds"> {
  // The configuration's triggers in ascending id order.
  triggers: StoredTrigger[];
}

// What the catalogue looks like to the library.
export interface Catalogue {
  list: () => Promise<StoredConfig[]>;
  load: (id: string) => Promise<{ triggers: Omit<StoredTrigger, "configId">[] } | undefined>;
  hash: string;
}

// The catalogue bundled with the page.
export const builtInCatalogue: Catalogue = { list: fetchConfigsList, load: loadCatalogueConfig, hash: configsHash };

export interface CropEdit {
  x?: number;
  y?: number;
  width?: number;
  height?: number;
}

export interface FilterEdit {
  r?: number;
  g?: number;
  b?: number;
  threshold?: number;
}

export interface ImportResult {
  imported: string[];
  failures: string[];
}

export interface Library {
  // Copies built-in configurations that the configs store lacks; never overwrites a record.
  replicateConfigs(): Promise<void>;
  // Copies the missing triggers of one built-in configuration.
  replicateTriggers(configId: string): Promise<void>;

  // The selected configuration as loaded, or undefined before the first load (reactive).
  loadedConfig(): LoadedConfig | undefined;
  loadConfig(id: string): Promise<LoadedConfig>;
  setLoadedConfig(config: LoadedConfig | undefined): void;
  reloadSelectedConfig(): Promise<void>;

  // Edits of a trigger of the LoadedConfig, found by id.
  setCrop(triggerId: string, edit: CropEdit): void;
  setFilter(triggerId: string, edit: FilterEdit): void;
  setRegex(triggerId: string, regex: string): void;
  setSecondsBefore(triggerId: string, seconds: number): void;
  setSecondsAfter(triggerId: string, seconds: number): void;
  setEnabled(triggerId: string, enabled: boolean): void;
  // A plain copy of a trigger of the LoadedConfig, for writing back.
  plainTrigger(triggerId: string): StoredTrigger | undefined;
  // Writes a trigger over its stored record.
  saveTrigger(trigger: StoredTrigger): Promise<void>;

  createConfig(id: string, title: string): Promise<void>;
  deleteConfig(id: string): Promise<void>;
  // The configuration as an export file: its fields and its full trigger records.
  exportConfigText(id: string): Promise<string>;
  // Imports configuration files in order. A file that fails is skipped with its reason;
  // the others are stored as custom configurations.
  importConfigs(texts: readonly string[]): Promise<ImportResult>;

  addTrigger(id: string, title: string): Promise<void>;
  deleteTrigger(id: string): Promise<void>;
  // Empties both stores and copies the catalogue in again.
  clearAllCustomConfigs(): Promise<void>;
}

export interface LibraryDeps {
  db: ZelvaneDb;
  settings: SettingsStore;
  catalogue?: Catalogue;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

// What the ID field makes of typed text: lower case, anything outside a-z, 0-9 and "-"
// becomes "-".
export function normaliseId(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9-]/g, "-");
}

export const importedNotice = (n: number) => `Imported ${n} ${n === 1 ? "config" : "configs"}`;

interface ImportedConfig {
  id: string;
  title: string;
  custom: true;
  triggers: Omit<StoredTrigger, "configId">[];
  [field: string]: unknown;
}

// Parses and checks one configuration file; throws with the reason it is unusable.
export function validateConfigText(text: string): ImportedConfig {
  const value: unknown = JSON.parse(text);
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error("Invalid JSON");
  const c = value as Record<string, unknown>;
  if (!c.id) throw new Error("Config missing id");
  if (!c.title) throw new Error(`Config ${c.id} missing title`);
  if (!c.triggers) throw new Error(`Config ${c.id} missing triggers`);
  if (!Array.isArray(c.triggers)) throw new Error(`Config ${c.id} missing triggers`);
  for (const t of c.triggers as Record<string, unknown>[]) {
    if (typeof t !== "object" || t === null || !t.id) throw new Error("Trigger missing id");
    if (!t.cropFunction) throw new Error(`Trigger ${t.id} missing cropFunction`);
    if (!t.parser) throw new Error(`Trigger ${t.id} missing parser`);
    if (!Array.isArray(t.filters) || t.filters.length < 1) throw new Error(`Trigger ${t.id} missing filter`);
  }
  return { ...(c as object), custom: true } as ImportedConfig;
}

export function createLibrary({ db, settings, catalogue = builtInCatalogue }: LibraryDeps): Library {
  // ---- replication ----

  async function storeDigest(): Promise<string> {
    return idListDigest(await db.configs.toArray());
  }

  async function replicateConfigs(): Promise<void> {
    if ((await storeDigest()) === catalogue.hash) {
      log.info("configs up to date");
      return;
    }
    log.info("replicating configs...");
    const entries = await catalogue.list();
    await db.transaction("rw", db.configs, async () => {
      const have = new Set(await db.configs.toCollection().primaryKeys());
      await db.configs.bulkAdd(entries.filter((e) => !have.has(e.id)));
    });
    if ((await storeDigest()) === catalogue.hash) {
      log.info("configs up to date");
      return;
    }
    log.error("config replication failed ❌");
    throw new Error("configs not in sync after replication");
  }

  async function triggersInStore(config: StoredConfig | undefined): Promise<boolean> {
    if (!config) return false;
    const found = await db.triggers.bulkGet(config.triggerIds);
    return found.every((t) => t !== undefined);
  }

  async function replicateTriggers(configId: string): Promise<void> {
    if (await triggersInStore(await db.configs.get(configId))) {
      log.info(`triggers of '${configId}' up to date`);
      return;
    }
    log.info(`replicating '${configId}'...`);
    const definition = await catalogue.load(configId);
    if (!definition) throw new Error(`no config for ${configId}`);
    const config = await db.configs.get(configId);
    if (!config) throw new Error(`no db config for ${configId}`);
    await db.transaction("rw", db.triggers, async () => {
      const have = new Set(await db.triggers.toCollection().primaryKeys());
      await db.triggers.bulkAdd(definition.triggers.filter((t) => !have.has(t.id)).map((t) => ({ configId, ...t })));
    });
    if (await triggersInStore(await db.configs.get(configId))) {
      log.success(`successfully replicated '${configId}'`);
      await reloadSelectedConfig();
      return;
    }
    log.error("trigger replication failed ❌");
    throw new Error("triggers not in sync after replication");
  }

  // ---- the loaded configuration ----

  const [loaded, setLoaded] = createStore<{ config: LoadedConfig | undefined }>({ config: undefined });

  async function loadConfig(id: string): Promise<LoadedConfig> {
    const config = await db.configs.get(id);
    if (!config) throw new Error(`Config ${id} not found`);
    const { triggerIds, ...fields } = config;
    // The store's key order, not the order of triggerIds.
    const triggers = await db.triggers.where("id").anyOf(triggerIds).sortBy("id");
    return { ...fields, triggers };
  }

  function setLoadedConfig(config: LoadedConfig | undefined): void {
    setLoaded("config", reconcile(config, { key: "id", merge: false }));
  }

  async function reloadSelectedConfig(): Promise<void> {
    const id = settings.get("selectedConfigId");
    if (id === undefined) return;
    setLoadedConfig(await loadConfig(id));
  }

  // ---- trigger setters (edits of the LoadedConfig) ----

  function editTrigger(triggerId: string, edit: (t: StoredTrigger) => void): void {
    setLoaded(
      produce((s) => {
        const t = s.config?.triggers.find((t) => t.id === triggerId);
        if (t) edit(t);
      }),
    );
  }

  // Sets crop fields in one batch, each clamped so the rectangle stays inside the frame.
  function setCrop(triggerId: string, edit: CropEdit): void {
    editTrigger(triggerId, (t) => {
      const c = t.cropFunction;
      if (!c) return;
      const n = (v: number | string) => Number(v);
      if (edit.x !== undefined) c.x = clamp(edit.x, 0, 100 - n(c.width));
      if (edit.y !== undefined) c.y = clamp(edit.y, 0, 100 - n(c.height));
      if (edit.width !== undefined) c.width = clamp(edit.width, 0, 100 - n(c.x));
      if (edit.height !== undefined) c.height = clamp(edit.height, 0, 100 - n(c.y));
    });
  }

  function setFilter(triggerId: string, edit: FilterEdit): void {
    editTrigger(triggerId, (t) => {
      const f = t.filters?.[0];
      if (!f || f.type !== "threshold") return;
      if (edit.r !== undefined) f.r = clamp(edit.r, 0, 255);
      if (edit.g !== undefined) f.g = clamp(edit.g, 0, 255);
      if (edit.b !== undefined) f.b = clamp(edit.b, 0, 255);
      if (edit.threshold !== undefined) f.threshold = clamp(edit.threshold, 0, 128);
    });
  }

  function plainTrigger(triggerId: string): StoredTrigger | undefined {
    const t = loaded.config?.triggers.find((t) => t.id === triggerId);
    return t ? structuredClone(unwrap(t)) : undefined;
  }

  // ---- create, delete, export, import ----

  async function createConfig(id: string, title: string): Promise<void> {
    await db.configs.add({ id, title, custom: true, triggerIds: [] });
    settings.set("selectedConfigId", id);
  }

  async function deleteConfig(id: string): Promise<void> {
    await db.transaction("rw", db.configs, db.triggers, async () => {
      await db.configs.delete(id);
      await db.triggers.where("configId").equals(id).delete();
    });
    if (settings.get("selectedConfigId") === id) settings.set("selectedConfigId", undefined);
  }

  async function exportConfigText(id: string): Promise<string> {
    return JSON.stringify(await loadConfig(id), null, 2);
  }

  async function importConfigs(texts: readonly string[]): Promise<ImportResult> {
    const have = new Set(await db.configs.toCollection().primaryKeys());
    const passed: ImportedConfig[] = [];
    const failures: string[] = [];
    for (const text of texts) {
      try {
        const config = validateConfigText(text);
        // Earlier files of the same batch count as already in the library.
        if (have.has(config.id)) throw new Error(`Config ${config.id} already exists`);
        have.add(config.id);
        passed.push(config);
      } catch (err) {
        failures.push(errorText(err));
      }
    }
    if (passed.length > 0) {
      await db.transaction("rw", db.configs, db.triggers, async () => {
        for (const c of passed) {
          await db.configs.add({ id: c.id, title: c.title, custom: true, triggerIds: c.triggers.map((t) => t.id) });
          const known = new Set(await db.triggers.toCollection().primaryKeys());
          await db.triggers.bulkAdd(c.triggers.filter((t) => !known.has(t.id)).map((t) => ({ configId: c.id, ...t })));
        }
      });
    }
    return { imported: passed.map((c) => c.id), failures };
  }

  // ---- triggers of the selected configuration ----

  async function addTrigger(id: string, title: string): Promise<void> {
    const configId = settings.get("selectedConfigId");
    if (configId === undefined) throw new Error("No config selected");
    await db.triggers.add({ ...newTriggerTemplate(), configId, title, id });
    const ids = (loaded.config?.triggers ?? []).map((t) => t.id);
    await db.configs.update(configId, { triggerIds: [...ids, id] });
    await reloadSelectedConfig();
  }

  async function deleteTrigger(id: string): Promise<void> {
    const configId = settings.get("selectedConfigId");
    if (configId === undefined) return;
    await db.triggers.delete(id);
    const ids = (loaded.config?.triggers ?? []).map((t) => t.id).filter((t) => t !== id);
    await db.configs.update(configId, { triggerIds: ids });
    await reloadSelectedConfig();
  }

  async function clearAllCustomConfigs(): Promise<void> {
    await db.transaction("rw", db.configs, db.triggers, async () => {
      await db.triggers.clear();
      await db.configs.clear();
    });
    await replicateConfigs();
  }

  return {
    replicateConfigs,
    replicateTriggers,
    loadedConfig: () => loaded.config,
    loadConfig,
    setLoadedConfig,
    reloadSelectedConfig,
    setCrop,
    setFilter,
    setRegex: (triggerId, regex) =>
      editTrigger(triggerId, (t) => {
        if (t.parser) t.parser.regex = regex;
      }),
    setSecondsBefore: (triggerId, seconds) => editTrigger(triggerId, (t) => void (t.secondsBefore = seconds)),
    setSecondsAfter: (triggerId, seconds) => editTrigger(triggerId, (t) => void (t.secondsAfter = seconds)),
    setEnabled: (triggerId, enabled) => editTrigger(triggerId, (t) => void (t.enabled = enabled)),
    plainTrigger,
    saveTrigger: async (trigger) => void (await db.triggers.put(trigger)),
    createConfig,
    deleteConfig,
    exportConfigText,
    importConfigs,
    addTrigger,
    deleteTrigger,
    clearAllCustomConfigs,
  };
}
