// The recogniser pool: a scheduler over a few recognisers of one language, which reads the
// trigger canvases' pictures. Start-ups run one after another; a worn pool is replaced by
// a fresh one started beside it.
import { BUNDLED_LANGUAGES, DEFAULT_LANGUAGE } from "./languages";
import type { EngineLog } from "./state";
import type { OcrPage } from "./types";

// One recogniser of the pool (a tesseract.js worker in the page).
export interface Recognizer {
  terminate(): Promise<void>;
}

// Hands each recognition to a free recogniser.
export interface OcrScheduler {
  addRecognizer(r: Recognizer): void;
  recognize(image: Blob): Promise<OcrPage>;
  terminate(): Promise<void>;
}

export interface OcrBackend {
  createScheduler(): OcrScheduler;
  // A recogniser with `language` loaded and initialised; `onError` gets its later failures.
  createRecognizer(language: string, onError: (err: unknown) => void): Promise<Recognizer>;
}

// Posted when a pool start-up has finished: the page's recogniser readiness.
export interface OcrReadyNotification {
  type: "ocr-ready";
  language: string;
  count: number;
}

export const POOL_SIZE = 2;
// A tesseract.js recogniser's memory grows with every reading and is given back only when
// it ends (about 25 KiB a reading: with 14 triggers read once a second, 20 MiB a minute of
// the web process). A fresh pool, same language and size, is therefore started beside it
// after this many readings (a minute or two of a full configuration) and takes over.
export const RECOGNITIONS_PER_POOL = 1000;

export interface PoolDeps {
  backend: OcrBackend;
  log: EngineLog;
  post(message: OcrReadyNotification): void;
  // Readings a pool makes before it is replaced by a fresh one (RECOGNITIONS_PER_POOL).
  recognitionsPerPool?: number;
}

export interface RecognizerPool {
  // Counts start-ups: a reading is keyed by the pool that made it, so a new pool (another
  // language) reads an unchanged picture again. A renewed pool keeps the count.
  generation(): number;
  // Waits for a start-up in progress, and starts the default pool when none is up.
  ready(): Promise<void>;
  // Whether a pool with recognisers is up.
  up(): boolean;
  // Reads `image` with the pool that is up; a pool worn by this reading is renewed.
  recognize(image: Blob): Promise<OcrPage>;
  // Starts a pool of `language` with `count` recognisers, after any start-up in progress;
  // the pool it replaces ends once the readings it was given are done.
  start(language?: string, count?: number): Promise<void>;
}

export function createRecognizerPool(deps: PoolDeps): RecognizerPool {
  const { log } = deps;
  const pool: {
    scheduler?: OcrScheduler;
    recognizers: Recognizer[];
    pending: Set<Promise<unknown>>;
    starting?: Promise<void>;
    // Counts start-ups: a new pool (another language) reads an unchanged frame again.
    generation: number;
    // What the pool was started with, and the readings it has made since.
    language: string;
    count: number;
    readings: number;
  } = { recognizers: [], pending: new Set(), generation: 0, language: DEFAULT_LANGUAGE, count: POOL_SIZE, readings: 0 };
  const recognitionsPerPool = deps.recognitionsPerPool ?? RECOGNITIONS_PER_POOL;

  async function startPool(language: string, count: number) {
    log.info(`Loading... (${language})`);
    if (!BUNDLED_LANGUAGES.includes(language)) {
      log.error(`no language data for "${language}" in this build (bundled: ${BUNDLED_LANGUAGES.join(", ")}); using ${DEFAULT_LANGUAGE}`);
      language = DEFAULT_LANGUAGE;
    }
    if (pool.scheduler) {
      log.info("Stopping...");
      log.info(`Waiting for ${pool.pending.size} jobs to finish...`);
      await Promise.allSettled([...pool.pending]);
      await Promise.allSettled(pool.recognizers.map((r) => r.terminate()));
      await pool.scheduler.terminate().catch(() => undefined);
      pool.scheduler = undefined;
      pool.recognizers = [];
      log.info("Stopped.");
    }
    const scheduler = deps.backend.createScheduler();
    pool.scheduler = scheduler;
    pool.generation++;
    pool.language = language;
    pool.count = count;
    pool.readings = 0;
    for (let i = 0; i < count; i++) {
      const r = await deps.backend.createRecognizer(language, (err) => log.error(err instanceof Error ? err.message : err));
      scheduler.addRecognizer(r);
      pool.recognizers.push(r);
    }
    log.success(`${count} ${count === 1 ? "worker" : "workers"} I N I T I A L I Z E D`);
    deps.post({ type: "ocr-ready", language, count });
  }

  // Replaces a worn pool by a fresh one of the same language and size, started beside it:
  // readings never wait for it. The same answers are expected, so what was read stays read.
  // A start-up asked for meanwhile (another language) wins, and the fresh pool is dropped.
  let renewing = false;
  async function renewPool() {
    if (renewing || pool.starting || !pool.scheduler) return;
    renewing = true;
    const { language, count, generation } = pool;
    const scheduler = deps.backend.createScheduler();
    const recognizers: Recognizer[] = [];
    const drop = async () => {
      await Promise.allSettled(recognizers.map((r) => r.terminate()));
      await scheduler.terminate().catch(() => undefined);
    };
    try {
      for (let i = 0; i < count; i++) {
        const r = await deps.backend.createRecognizer(language, (err) => log.error(err instanceof Error ? err.message : err));
        recognizers.push(r);
        scheduler.addRecognizer(r);
      }
      if (pool.starting || pool.generation !== generation || !pool.scheduler) {
        await drop();
        return;
      }
      const worn = { scheduler: pool.scheduler, recognizers: pool.recognizers, pending: [...pool.pending] };
      pool.scheduler = scheduler;
      pool.recognizers = recognizers;
      pool.pending = new Set();
      pool.readings = 0;
      log.info(`${count} ${count === 1 ? "worker" : "workers"} renewed`);
      // The worn pool ends once the readings it was given are done.
      await Promise.allSettled(worn.pending);
      await Promise.allSettled(worn.recognizers.map((r) => r.terminate()));
      await worn.scheduler.terminate().catch(() => undefined);
    } catch (err) {
      log.error(err instanceof Error ? err.message : err);
      await drop();
    } finally {
      renewing = false;
    }
  }

  async function start(language: string = DEFAULT_LANGUAGE, count: number = POOL_SIZE) {
    // Start-ups run one after another; a recognition waits for the one in progress.
    const previous = pool.starting ?? Promise.resolve();
    const run = previous.catch(() => undefined).then(() => startPool(language, count));
    pool.starting = run;
    try {
      await run;
    } finally {
      if (pool.starting === run) pool.starting = undefined;
    }
  }

  return {
    generation: () => pool.generation,
    async ready() {
      if (pool.starting) await pool.starting;
      if (!pool.scheduler) await start();
    },
    up: () => pool.recognizers.length > 0 && pool.scheduler !== undefined,
    async recognize(image) {
      if (!pool.scheduler) throw new Error("no recogniser pool");
      const job = pool.scheduler.recognize(image);
      pool.pending.add(job);
      try {
        return await job;
      } finally {
        pool.pending.delete(job);
        // A worn pool is replaced once; readings go on with it until the new one is up.
        if (++pool.readings >= recognitionsPerPool) void renewPool();
      }
    },
    start,
  };
}
