import "fake-indexeddb/auto";
import { MemoryStorage } from "./support/memory-storage";

// Node has no localStorage; tests get an in-memory one.
if (!("localStorage" in globalThis)) {
  Object.defineProperty(globalThis, "localStorage", { value: new MemoryStorage(), configurable: true });
}

// Compiled components register their delegated event names on `window.document` when
// their module loads. Node has neither: a stand-in takes the registration. (Tests that
// need the shell's bridge put their own `window` in place.)
if (!("window" in globalThis)) {
  const document = { addEventListener() {}, removeEventListener() {} };
  Object.defineProperty(globalThis, "window", { value: { document }, configurable: true, writable: true });
}
