// The trigger editor's state shared by its pieces (the timeline, the crop rectangles on
// the video, the node graph, the band overlay): which trigger is selected, edits of its
// crop, the colour picker and the bands.
import { batch, createSignal, type Accessor } from "solid-js";
import type { Library } from "../library/library";
import type { FrameSample } from "../player/frames";
import type { SettingsStore } from "../storage/settings";
import type { StoredTrigger } from "../storage/types";
import { createBands, type Bands } from "./bands";
import { averageColour, patchAround, pixelAt, type Rgb } from "./colour";
import { boxToCrop, cropBox, cropEditSteps, type Box } from "./geometry";
import type { EditorWorker } from "./worker";

export interface EditorDeps {
  settings: SettingsStore;
  library: Library;
  // The frame the player shows now (the player's frame interface).
  readFrame: () => Promise<FrameSample>;
  worker: EditorWorker;
}

export interface Editor {
  selectedTriggerId: Accessor<string | undefined>;
  // The selected trigger as loaded (reactive), if any.
  selectedTrigger(): StoredTrigger | undefined;
  select(id: string): void;
  // Selects the trigger, or deselects it when it is the selected one.
  toggle(id: string): void;
  deselect(): void;

  // Puts a trigger's crop at `box` (percent of the frame, from the top-left corner) through
  // the library's clamping setters, in one batch.
  setCropBox(triggerId: string, box: Box): void;

  // The colour picker: while picking, a click on the video picks the colour there.
  picking: Accessor<boolean>;
  setPicking(on: boolean): void;
  // Sets the selected trigger's filter colour to the average of the 3 × 3 patch of the
  // current frame under the point (x, y) of a video box of the given size.
  pickColour(x: number, y: number, boxWidth: number, boxHeight: number): Promise<Rgb>;

  bands: Bands;
  worker: EditorWorker;
}

// Reads the RGBA pixels of a patch of a bitmap.
function readPatch(bitmap: ImageBitmap, x: number, y: number, width: number, height: number): Uint8ClampedArray {
  const canvas: OffscreenCanvas | HTMLCanvasElement =
    typeof OffscreenCanvas === "function" ? new OffscreenCanvas(width, height) : Object.assign(document.createElement("canvas"), { width, height });
  const ctx = canvas.getContext("2d", { willReadFrequently: true }) as OffscreenCanvasRenderingContext2D | CanvasRenderingContext2D | null;
  if (!ctx) throw new Error("no 2D canvas");
  ctx.drawImage(bitmap, x, y, width, height, 0, 0, width, height);
  return ctx.getImageData(0, 0, width, height).data;
}

export function createEditor(deps: EditorDeps): Editor {
  const { settings, library } = deps;
  const selectedTriggerId = settings.accessor("selectedTriggerId");
  const [picking, setPicking] = createSignal(false);

  const selectedTrigger = () => {
    const id = selectedTriggerId();
    return id === undefined ? undefined : library.loadedConfig()?.triggers.find((t) => t.id === id);
  };

  function setCropBox(triggerId: string, box: Box): void {
    const crop = library.loadedConfig()?.triggers.find((t) => t.id === triggerId)?.cropFunction;
    if (!crop) return;
    const current = cropBox(crop);
    const [first, second] = cropEditSteps(boxToCrop(crop, current), boxToCrop(crop, box));
    batch(() => {
      library.setCrop(triggerId, first);
      library.setCrop(triggerId, second);
    });
  }

  async function pickColour(x: number, y: number, boxWidth: number, boxHeight: number): Promise<Rgb> {
    const id = selectedTriggerId();
    if (id === undefined) throw new Error("no trigger selected");
    const frame = await deps.readFrame();
    try {
      const { px, py } = pixelAt(x, y, boxWidth, boxHeight, frame.width, frame.height);
      const p = patchAround(px, py, frame.width, frame.height);
      const colour = averageColour(readPatch(frame.bitmap, p.x, p.y, p.width, p.height));
      library.setFilter(id, colour);
      return colour;
    } finally {
      frame.bitmap.close();
    }
  }

  return {
    selectedTriggerId,
    selectedTrigger,
    select: (id) => settings.set("selectedTriggerId", id),
    toggle: (id) => settings.set("selectedTriggerId", selectedTriggerId() === id ? undefined : id),
    deselect: () => settings.set("selectedTriggerId", undefined),
    setCropBox,
    picking,
    setPicking,
    pickColour,
    bands: createBands(),
    worker: deps.worker,
  };
}
