// The recogniser pool's backend in the worker: tesseract.js, with its worker script, its
// WebAssembly core and the language data all taken from the page's own assets, so nothing
// is fetched from the network.
import { createScheduler, createWorker, OEM, type Worker as TesseractWorker } from "tesseract.js";
import workerScriptUrl from "tesseract.js/dist/worker.min.js?url";
import coreLstmUrl from "tesseract.js-core/tesseract-core-lstm.wasm.js?url";
import coreSimdLstmUrl from "tesseract.js-core/tesseract-core-simd-lstm.wasm.js?url";
import type { OcrBackend, OcrScheduler, Recognizer } from "./pool";
import type { OcrPage } from "./types";

// The language data is stored by the build as "tessdata/<language>.traineddata" beside
// "assets/" (see vite.config.ts), under its own name because tesseract.js asks for it by
// name below `langPath`.
const TESSDATA_FOLDER = "../tessdata";

// The smallest module using a SIMD instruction: valid only where WebAssembly SIMD exists.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);

function absolute(url: string): string {
  return new URL(url, self.location.href).href;
}

export function tesseractPaths() {
  const simd = typeof WebAssembly === "object" && WebAssembly.validate(SIMD_PROBE);
  return {
    workerPath: absolute(workerScriptUrl),
    corePath: absolute(simd ? coreSimdLstmUrl : coreLstmUrl),
    langPath: absolute(TESSDATA_FOLDER),
  };
}

interface TesseractRecognizer extends Recognizer {
  worker: TesseractWorker;
}

export function createTesseractBackend(): OcrBackend {
  return {
    createScheduler(): OcrScheduler {
      const scheduler = createScheduler();
      return {
        addRecognizer: (r) => void scheduler.addWorker((r as TesseractRecognizer).worker),
        async recognize(image: Blob): Promise<OcrPage> {
          const { data } = await scheduler.addJob("recognize", image, {}, { text: true, blocks: true });
          return {
            text: data.text,
            confidence: data.confidence,
            blocks: (data.blocks ?? []).map((b) => ({ text: b.text, bbox: { x0: b.bbox.x0, y0: b.bbox.y0, x1: b.bbox.x1, y1: b.bbox.y1 } })),
          };
        },
        terminate: async () => void (await scheduler.terminate()),
      };
    },
    async createRecognizer(language, onError): Promise<Recognizer> {
      const worker = await createWorker(language, OEM.LSTM_ONLY, {
        ...tesseractPaths(),
        // The worker script is loaded by its own URL (same origin), not through a blob.
        workerBlobURL: false,
        gzip: false,
        // The data is local: nothing is copied into the browser's database.
        cacheMethod: "none",
        errorHandler: onError,
      });
      return { worker, terminate: async () => void (await worker.terminate()) } as TesseractRecognizer;
    },
  };
}
