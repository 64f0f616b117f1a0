// The job description sent with "start_job", built from the triggers of the loaded
// configuration, and the test that turns a detection's value into a clip.
import type { CropFunction, Parser } from "../catalogue/types";
import { logger } from "../log";
import type { StoredTrigger } from "../storage/types";

const log = logger("triggers");

// A trigger as the run reads it: stored triggers, and the hand-made clip's pseudo-trigger.
export type RunTrigger = Pick<StoredTrigger, "id" | "title" | "enabled" | "secondsBefore" | "secondsAfter"> &
  Partial<Omit<StoredTrigger, "id" | "title" | "enabled" | "secondsBefore" | "secondsAfter">>;

// The constant pseudo-trigger of hand-made clips; never stored.
export const manualTrigger: RunTrigger = { id: "manual", title: "Manual Clips", secondsBefore: 5, secondsAfter: 5, enabled: true };

export interface ParserConfig {
  _type: string;
  regex: string;
}

export interface CropConfig {
  x: number;
  y: number;
  width: number;
  height: number;
  xPercent: number;
  yPercent: number;
  widthPercent: number;
  heightPercent: number;
}

export interface FilterConfig {
  r: number;
  g: number;
  b: number;
  threshold: number;
}

export interface TriggerConfig {
  id: string;
  ai: string;
  modelDir: string;
  matchesRequired: number;
  cropFunction: CropConfig;
  filters: FilterConfig[];
  parser: ParserConfig;
  children: ChildTriggerConfig[];
  debug: boolean;
}

export interface ChildTriggerConfig {
  id: string;
  title: string;
  parser: ParserConfig;
  matchesRequired: number;
}

export interface JobConfig {
  inputVideo: string;
  outputFolder: string;
  videoWidth: number;
  videoHeight: number;
  saveScreenshots: boolean;
  samplesPerSecond: number;
  triggers: TriggerConfig[];
  // Decode with FFmpeg's fast scan (skips B-frames and the loop filter); sent only when on.
  fastScan?: boolean;
  // The text recognition language (a language-data code such as "deu"); absent means
  // "eng", so it is sent only for another language.
  language?: string;
  // Text triggers whose plain reading does not match try more; sent only when on.
  robust?: boolean;
}

export function toParserConfig(parser: Parser | undefined): ParserConfig {
  const type = parser?.type ?? "none";
  const withPattern = type === "regex" || type === "stat-tracker";
  return { _type: type, regex: withPattern ? `(?ims)${parser!.regex}` : "" };
}

// The crop in percent of the frame, measured from its top-left corner. A coordinate
// anchored to the bottom (right) edge gives the distance of the rectangle's top (left)
// edge from that edge, as the in-page worker reads it: top = 100 - y, left = 100 - x.
export function cropPercent(crop: CropFunction): CropConfig {
  const percent = (field: "x" | "y" | "width" | "height") => {
    if (crop[`${field}Unit`] !== "%") throw new Error(`Cannot convert ${field} to percent`);
    return Number(crop[field]);
  };
  const x = percent("x");
  const y = percent("y");
  const width = percent("width");
  const height = percent("height");
  return {
    x: 0,
    y: 0,
    width: 0,
    height: 0,
    xPercent: crop.xAnchor === "right" ? 100 - x : x,
    yPercent: crop.yAnchor === "bottom" ? 100 - y : y,
    widthPercent: width,
    heightPercent: height,
  };
}

export function toTriggerConfig(trigger: StoredTrigger): TriggerConfig {
  const ai = trigger.ai?.type ?? "ocr";
  if (!trigger.cropFunction) throw new Error(`Trigger ${trigger.id} has no crop`);
  const first = trigger.filters?.[0];
  const filter = first && first.type === "threshold" ? { r: first.r, g: first.g, b: first.b, threshold: first.threshold } : undefined;
  return {
    id: trigger.id,
    ai: ai === "ocr" ? "tesseract" : ai,
    modelDir: trigger.ai?.type === "tensorflow" ? trigger.ai.modelDir : "",
    matchesRequired: trigger.matchesRequired ?? 1,
    cropFunction: cropPercent(trigger.cropFunction),
    filters: ai === "tensorflow" || !filter ? [] : [filter],
    parser: toParserConfig(trigger.parser),
    children: [],
    debug: trigger.debug ?? false,
  };
}

export function toChildTriggerConfig(trigger: StoredTrigger): ChildTriggerConfig {
  return { id: trigger.id, title: trigger.title, matchesRequired: trigger.matchesRequired ?? 1, parser: toParserConfig(trigger.parser) };
}

export function buildJobConfig(
  triggers: readonly StoredTrigger[],
  inputVideo: string,
  samplesPerSecond = 2,
  fastScan = false,
  language = "eng",
  robust = false,
): JobConfig {
  const list: TriggerConfig[] = [];
  for (const t of triggers) if (t.enabled && !t.linkedTo) list.push(toTriggerConfig(t));
  for (const t of triggers) {
    if (!t.enabled || !t.linkedTo) continue;
    const parent = list.find((p) => p.id === t.linkedTo);
    if (!parent) {
      log.warn(`[triggers] Trigger id=${t.id} is linked to unknown trigger id=${t.linkedTo}`);
      continue;
    }
    parent.children.push(toChildTriggerConfig(t));
  }
  const config: JobConfig = { inputVideo, outputFolder: "", videoWidth: 0, videoHeight: 0, saveScreenshots: false, samplesPerSecond, triggers: list };
  if (fastScan) config.fastScan = true;
  if (language !== "eng") config.language = language;
  if (robust) config.robust = true;
  return config;
}

// A classifier result is a detection when its class is not the first one (class 0 is
// "nothing on screen") with at least this confidence.
export const CLASSIFIER_MIN_CONFIDENCE = 0.5;

export function classifierMatches(value: unknown, confidence: unknown): boolean {
  return typeof value === "number" && value !== 0 && typeof confidence === "number" && confidence >= CLASSIFIER_MIN_CONFIDENCE;
}

// Whether a recognised value makes a clip for this trigger. Only regex parsers match in
// the page; stat trackers never do. A trigger without a parser (a classifier) answers by
// `classifierMatches`, given the result's confidence.
export function matchesTrigger(trigger: Pick<RunTrigger, "parser" | "ai">, value: unknown, confidence?: unknown): boolean {
  const parser = trigger.parser;
  if (!parser) return classifierMatches(value, confidence);
  if (parser.type !== "regex") {
    log.warn("stat tracker match not implemented yet");
    return false;
  }
  let expression: RegExp | undefined;
  if (parser.regex) {
    try {
      expression = new RegExp(parser.regex, "igm");
    } catch (err) {
      log.error(err);
    }
  }
  if (!expression || value === undefined || value === null) return false;
  return expression.test(String(value));
}
