// The remote-call protocol between the page and its workers (structured-clone messages):
//   call:   {type: "rpcCall", function, args, id}
//   return: {type: "rpcReturn", function, returnValue, id}   (same id as the call)
//   ready:  {type: "rpcReady"}, posted by the worker once its call listener is installed.
// Any other message is an ordinary notification and is left to the receiver.
//
// An object marked with `transfer()` travels in the message's transfer list: on a call
// every marked argument, on a return a marked return value.
//
// A call whose function throws, or whose name the worker does not offer, is answered with
// a return carrying `error` (the failure's text) instead of `returnValue`, so that every
// call settles: the caller's promise rejects with that text.
import { newId } from "../storage/ids";

export interface RpcCall {
  type: "rpcCall";
  function: string;
  args: unknown[];
  id: string;
}

export interface RpcReturn {
  type: "rpcReturn";
  function: string;
  returnValue?: unknown;
  error?: string;
  id: string;
}

export interface RpcReady {
  type: "rpcReady";
}

export type RpcMessage = RpcCall | RpcReturn | RpcReady;

const RPC_TYPES = new Set(["rpcCall", "rpcReturn", "rpcReady"]);

// True for the protocol's own messages; everything else is a notification.
export function isRpcMessage(data: unknown): data is RpcMessage {
  return typeof data === "object" && data !== null && RPC_TYPES.has((data as { type?: unknown }).type as string);
}

// The private marker: a symbol, so it is never cloned with the object.
const TRANSFER = Symbol("rpc-transfer");

// Marks `value` (an ImageBitmap, OffscreenCanvas, stream, ...) to be transferred rather than
// copied when it is sent as an argument or return value. Answers the value.
export function transfer<T extends object>(value: T): T {
  (value as { [TRANSFER]?: boolean })[TRANSFER] = true;
  return value;
}

function isMarked(value: unknown): value is Transferable {
  return typeof value === "object" && value !== null && (value as { [TRANSFER]?: boolean })[TRANSFER] === true;
}

// One end of a message channel: a Worker on the page's side, the worker's global scope on
// its own side.
export interface RpcEndpoint {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
  removeEventListener(type: "message", listener: (event: MessageEvent) => void): void;
}

// The caller's functions, keyed by name.
export type RpcFunctions = Record<string, (...args: never[]) => unknown>;
export type RpcCaller<F> = {
  [K in keyof F]: F[K] extends (...args: infer A) => infer R ? (...args: A) => Promise<Awaited<R>> : never;
};

// Caller side. `endpoint` is asked on every call (it may wait for the worker to start and
// report ready). One function per name, made on first use: each call posts with a new id
// and resolves with the `returnValue` of the first return whose type, function and id
// match, then stops listening.
export function rpcCaller<F>(endpoint: () => Promise<RpcEndpoint>): RpcCaller<F> {
  const made = new Map<string, (...args: unknown[]) => Promise<unknown>>();
  const make = (name: string) => async (...args: unknown[]) => {
    const target = await endpoint();
    const id = newId();
    return new Promise<unknown>((resolve, reject) => {
      const listener = (event: MessageEvent) => {
        const m = event.data as RpcReturn;
        if (!m || m.type !== "rpcReturn" || m.function !== name || m.id !== id) return;
        target.removeEventListener("message", listener);
        if (typeof m.error === "string") reject(new Error(m.error));
        else resolve(m.returnValue);
      };
      target.addEventListener("message", listener);
      const call: RpcCall = { type: "rpcCall", function: name, args, id };
      try {
        target.postMessage(call, args.filter(isMarked));
      } catch (err) {
        target.removeEventListener("message", listener);
        reject(err instanceof Error ? err : new Error(String(err)));
      }
    });
  };
  return new Proxy({} as RpcCaller<F>, {
    get(_, name) {
      if (typeof name !== "string") return undefined;
      let f = made.get(name);
      if (!f) made.set(name, (f = make(name)));
      return f;
    },
  });
}

// Worker side over an explicit scope (the worker's global scope, or a stand-in in tests).
// Posts "rpcReady" once the listener is installed.
export function installRpcListeners(scope: RpcEndpoint, functions: RpcFunctions, onError?: (message: string) => void): void {
  const offered = (name: string) => Object.prototype.hasOwnProperty.call(functions, name);
  scope.addEventListener("message", (event: MessageEvent) => {
    const call = event.data as RpcCall;
    if (!call || call.type !== "rpcCall") return;
    const answer = (reply: Omit<RpcReturn, "type" | "function" | "id">, list: Transferable[] = []) =>
      scope.postMessage({ type: "rpcReturn", function: call.function, id: call.id, ...reply }, list);
    void (async () => {
      try {
        if (!offered(call.function)) throw new Error(`Invalid RPC function name: ${call.function}`);
        const f = functions[call.function] as (...args: unknown[]) => unknown;
        const returnValue = await f(...(call.args ?? []));
        answer({ returnValue }, isMarked(returnValue) ? [returnValue] : []);
      } catch (err) {
        const message = err instanceof Error ? err.message : String(err);
        onError?.(message);
        answer({ error: message });
      }
    })();
  });
  scope.postMessage({ type: "rpcReady" } satisfies RpcReady);
}

// Worker side: answers calls posted to this worker. Only inside a worker.
export function addRpcListeners(functions: RpcFunctions, onError?: (message: string) => void): void {
  const g = globalThis as { WorkerGlobalScope?: abstract new () => unknown };
  if (typeof g.WorkerGlobalScope === "undefined" || !(globalThis instanceof g.WorkerGlobalScope)) {
    throw new Error("addRpcListeners must be called from inside a Worker");
  }
  installRpcListeners(globalThis as unknown as RpcEndpoint, functions, onError);
}
