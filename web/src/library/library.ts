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
  // Settles once the first replication has ended, however it ended.
  readonly replicated: Promise<void>;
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
  // A configuration's own choice of the robust reading (stored); undefined follows the
  // "Robust reading" setting again.
  setRobustReading(configId: string, value: boolean | undefined): Promise<void>;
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

type Fields = Record<string, unknown>;

const isObject = (v: unknown): v is Fields => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
// A number, or decimal text (some built-in crops give their edges so).
const isNumeric = (v: unknown) => (typeof v === "number" && Number.isFinite(v)) || (isText(v) && v.trim() !== "" && Number.isFinite(Number(v)));
const optional = (check: (v: unknown) => boolean) => (v: unknown) => v === undefined || check(v);

// Checks of the trigger fields the page reads; absent optional fields pass.
const TRIGGER_FIELDS: [string, (v: unknown) => boolean][] = [
  ["title", optional(isText)],
  ["enabled", optional((v) => typeof v === "boolean")],
  ["debug", optional((v) => typeof v === "boolean")],
  ["runForever", optional((v) => typeof v === "boolean")],
  ["secondsBefore", optional((v) => typeof v === "number" && Number.isFinite(v))],
  ["secondsAfter", optional((v) => typeof v === "number" && Number.isFinite(v))],
  ["matchesRequired", optional((v) => Number.isInteger(v))],
  ["linkedTo", optional(isText)],
  ["cropFunction", (v) => isObject(v) && ["x", "y", "width", "height"].every((k) => isNumeric(v[k]))],
  ["parser", (v) => isObject(v) && isText(v.type) && isText(v.regex)],
  [
    "filters",
    (v) =>
      Array.isArray(v) &&
      v.every(isObject) &&
      (v[0]?.type !== "threshold" || ["r", "g", "b", "threshold"].every((k) => typeof v[0]![k] === "number")),
  ],
  ["ai", optional((v) => isObject(v) && isText(v.type))],
];

// Parses and checks one configuration file; throws with the reason it is unusable.
export function validateConfigText(text: string): ImportedConfig {
  const value: unknown = JSON.parse(text);
  if (!isObject(value)) throw new Error("Invalid JSON");
  const c = value;
  if (!c.id) throw new Error("Config missing id");
  if (!isText(c.id)) throw new Error("Config invalid id");
  if (!c.title) throw new Error(`Config ${c.id} missing title`);
  if (!isText(c.title)) throw new Error(`Config ${c.id} invalid title`);
  if (!optional(isText)(c.cover)) throw new Error(`Config ${c.id} invalid cover`);
  if (!c.triggers) throw new Error(`Config ${c.id} missing triggers`);
  if (!Array.isArray(c.triggers)) throw new Error(`Config ${c.id} invalid triggers`);
  for (const t of c.triggers as unknown[]) {
    if (!isObject(t) || !t.id) throw new Error("Trigger missing id");
    if (!isText(t.id)) throw new Error("Trigger invalid id");
    if (!t.cropFunction) throw new Error(`Trigger ${t.id} missing cropFunction`);
    if (!t.parser) throw new Error(`Trigger ${t.id} missing parser`);
    if (!Array.isArray(t.filters) || t.filters.length < 1) throw new Error(`Trigger ${t.id} missing filter`);
    for (const [field, valid] of TRIGGER_FIELDS) if (!valid(t[field])) throw new Error(`Trigger ${t.id} invalid ${field}`);
  }
  return { ...c, custom: true } as ImportedConfig;
}

export function createLibrary({ db, settings, catalogue = builtInCatalogue }: LibraryDeps): Library {
  // ---- replication ----

  async function storeDigest(): Promise<string> {
    return idListDigest(await db.configs.toArray());
  }

  let markReplicated!: () => void;
  const replicated = new Promise<void>((resolve) => (markReplicated = resolve));

  async function replicateConfigs(): Promise<void> {
    try {
      await replicate();
    } finally {
      markReplicated();
    }
  }

  async function replicate(): Promise<void> {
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
      await db.triggers.bulkAdd(definition.triggers.filter((t) => !have.has(t.id)).map((t) => ({ ...t, configId })));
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

  async function setRobustReading(configId: string, value: boolean | undefined): Promise<void> {
    const config = await db.configs.get(configId);
    if (!config) throw new Error(`Config ${configId} not found`);
    const { robustReading: _old, ...rest } = config;
    await db.configs.put(value === undefined ? rest : { ...rest, robustReading: value });
    if (loaded.config?.id !== configId) return;
    setLoaded(
      produce((s) => {
        if (!s.config) return;
        if (value === undefined) delete s.config.robustReading;
        else s.config.robustReading = value;
      }),
    );
  }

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

  // Stores one imported configuration and those of its triggers whose ids are new, all
  // or nothing. Its triggers belong to it, whatever configId the file gave them.
  async function storeImported(c: ImportedConfig): Promise<void> {
    if (await db.configs.get(c.id)) throw new Error(`Config ${c.id} already exists`);
    try {
      await db.transaction("rw", db.configs, db.triggers, async () => {
        await db.configs.add({
          id: c.id,
          title: c.title,
          custom: true,
          triggerIds: c.triggers.map((t) => t.id),
          ...(typeof c.robustReading === "boolean" ? { robustReading: c.robustReading } : {}),
        });
        const known = new Set(await db.triggers.where("id").anyOf(c.triggers.map((t) => t.id)).primaryKeys());
        await db.triggers.bulkAdd(c.triggers.filter((t) => !known.has(t.id)).map((t) => ({ ...t, configId: c.id })));
      });
    } catch (err) {
      throw new Error(`Config ${c.id} not stored: ${errorText(err)}`);
    }
  }

  async function importConfigs(texts: readonly string[]): Promise<ImportResult> {
    const imported: string[] = [];
    const failures: string[] = [];
    for (const text of texts) {
      try {
        const config = validateConfigText(text);
        await storeImported(config);
        imported.push(config.id);
      } catch (err) {
        failures.push(errorText(err));
      }
    }
    return { imported, failures };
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
    replicated,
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
    setRobustReading,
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
