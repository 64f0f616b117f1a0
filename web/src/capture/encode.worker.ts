// The encoder worker's script (a classic worker, "assets/encode.worker-<hash>.js"). It
// answers the page's calls with the encoder functions and stores replay clips in the
// page's database itself.
import { ZelvaneDb } from "../storage/db";
import { newId } from "../storage/ids";
import { addRpcListeners } from "../trigger/rpc";
import { createEncoderFunctions } from "./encoder";

// Lines as one text each (a worker's first console argument is all some consoles show).
const line = (args: unknown[]) => `[encoder worker] ${args.map((a) => (a instanceof Error ? a.message : typeof a === "string" ? a : JSON.stringify(a))).join(" ")}`;
const log = {
  info: (...args: unknown[]) => console.log(line(args)),
  warn: (...args: unknown[]) => console.warn(line(args)),
  error: (...args: unknown[]) => console.error(line(args)),
};

let db: ZelvaneDb | undefined;
const functions = createEncoderFunctions({
  storeClip: (clip) => (db ??= new ZelvaneDb()).clips.put(clip),
  newId,
  log,
});

addRpcListeners({ ...functions }, (message) => log.error(message));
