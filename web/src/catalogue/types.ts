// The stored shape of a configuration and its triggers, shared by the catalogue, the
// library stores and the editor.

export interface CropFunction {
  // Numbers; one built-in trigger gives them as decimal strings.
  x: number | string;
  y: number | string;
  width: number | string;
  height: number | string;
  xUnit: string;
  yUnit: string;
  widthUnit: string;
  heightUnit: string;
  xAnchor: "left" | "right";
  yAnchor: "top" | "bottom";
  [extra: string]: unknown;
}

export interface ThresholdFilter {
  type: "threshold";
  title?: string;
  r: number;
  g: number;
  b: number;
  threshold: number;
}

export type FilterDefinition = ThresholdFilter | { type: "otsu" } | { type: "none" };

export type Recognizer =
  | { type: "ocr" }
  | { type: "tensorflow"; modelDir: string }
  | { type: "image-average"; classifiers: { image: string; maxLoss: number }[] };

export interface ClipCondition {
  when: "never" | "stat-increases-by";
  value: number;
}

export type Parser =
  | { type: "regex"; regex: string }
  | {
      type: "stat-tracker";
      regex: string;
      clipCondition?: ClipCondition;
      chartOptions?: { yaxis: { seriesName: string } };
    };

export interface CatalogueTrigger {
  id: string;
  title: string;
  enabled: boolean;
  debug: boolean;
  runForever?: boolean;
  secondsBefore?: number;
  secondsAfter?: number;
  matchesRequired?: number;
  linkedTo?: string;
  effects?: unknown[];
  cropFunction?: CropFunction;
  filters?: FilterDefinition[];
  ai?: Recognizer;
  parser?: Parser;
}

export interface CatalogueConfig {
  id: string;
  title: string;
  exe?: string;
  version?: number;
  triggers: CatalogueTrigger[];
}

export interface ConfigListEntry {
  title: string;
  id: string;
  cover: string;
  custom: false;
  triggerIds: string[];
}
