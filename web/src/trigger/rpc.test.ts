import { describe, expect, test, vi } from "vitest";
import { addRpcListeners, installRpcListeners, isRpcMessage, rpcCaller, transfer, type RpcEndpoint } from "./rpc";

// Two ends of a message channel in one process: what one posts, the other receives on a
// later turn, with the transfer list kept for inspection.
function channel() {
  type L = (e: MessageEvent) => void;
  const make = () => ({ listeners: new Set<L>(), posted: [] as { message: unknown; transfer: Transferable[] }[] });
  const a = make(), b = make();
  const end = (self: ReturnType<typeof make>, other: ReturnType<typeof make>): RpcEndpoint => ({
    postMessage(message, list = []) {
      self.posted.push({ message, transfer: list });
      const data = structuredClone(message);
      setTimeout(() => other.listeners.forEach((l) => l({ data } as MessageEvent)));
    },
    addEventListener: (_, l) => void self.listeners.add(l),
    removeEventListener: (_, l) => void self.listeners.delete(l),
  });
  return { page: end(a, b), worker: end(b, a), pagePosted: a.posted, workerPosted: b.posted, pageListeners: a.listeners };
}

describe("remote calls", () => {
  test("returns reach their own call, whatever order they come back in", async () => {
    const c = channel();
    installRpcListeners(c.worker, {
      wait: async (ms: number, value: string) => {
        await new Promise((r) => setTimeout(r, ms));
        return value;
      },
      double: (n: number) => n * 2,
    });
    const call = rpcCaller<{ wait(ms: number, v: string): string; double(n: number): number }>(async () => c.page);
    const results = await Promise.all([call.wait(30, "slow"), call.wait(1, "fast"), call.double(21), call.double(4)]);
    expect(results).toEqual(["slow", "fast", 42, 8]);
    // The worker said it was ready before anything else; each call had a fresh 21-character id.
    expect(c.workerPosted[0]!.message).toEqual({ type: "rpcReady" });
    const ids = c.pagePosted.map((p) => (p.message as { id: string }).id);
    expect(new Set(ids).size).toBe(4);
    ids.forEach((id) => expect(id).toMatch(/^[0-9A-Za-z_-]{21}$/));
    expect(c.pagePosted[2]!.message).toMatchObject({ type: "rpcCall", function: "double", args: [21] });
    // Every caller stopped listening once answered.
    expect(c.pageListeners.size).toBe(0);
    // One function per name, made once.
    expect(call.double).toBe(call.double);
  });

  test("a return for another function or id does not settle a call", async () => {
    const c = channel();
    const call = rpcCaller<{ f(): number }>(async () => c.page);
    const settled = vi.fn();
    const p = call.f().then(settled);
    await new Promise((r) => setTimeout(r, 5));
    const { id } = c.pagePosted[0]!.message as { id: string };
    c.worker.postMessage({ type: "rpcReturn", function: "g", returnValue: 1, id });
    c.worker.postMessage({ type: "rpcReturn", function: "f", returnValue: 2, id: "other" });
    await new Promise((r) => setTimeout(r, 5));
    expect(settled).not.toHaveBeenCalled();
    c.worker.postMessage({ type: "rpcReturn", function: "f", returnValue: 3, id });
    await p;
    expect(settled).toHaveBeenCalledWith(3);
  });

  test("marked arguments and a marked return value travel in the transfer list", async () => {
    const c = channel();
    const out = transfer(new ArrayBuffer(8));
    installRpcListeners(c.worker, { swap: () => out });
    const call = rpcCaller<{ swap(a: ArrayBuffer, b: ArrayBuffer, n: number): ArrayBuffer }>(async () => c.page);
    const marked = transfer(new ArrayBuffer(4));
    const plain = new ArrayBuffer(2);
    await call.swap(marked, plain, 1);
    expect(c.pagePosted[0]!.transfer).toEqual([marked]);
    expect(c.workerPosted[1]!.transfer).toEqual([out]);
    // The marker itself is not part of the message.
    expect(Object.getOwnPropertySymbols(c.pagePosted[0]!.message)).toEqual([]);
  });

  test("an unknown name and a failing function reject the call with their text", async () => {
    const c = channel();
    const logged: string[] = [];
    installRpcListeners(c.worker, { boom: async () => { throw new Error("went wrong"); } }, (m) => logged.push(m));
    const call = rpcCaller<{ boom(): void; nope(): void; toString(): string }>(async () => c.page);
    await expect(call.nope()).rejects.toThrow("Invalid RPC function name: nope");
    await expect(call.boom()).rejects.toThrow("went wrong");
    // Names an object inherits are not functions the worker offers.
    await expect(call.toString()).rejects.toThrow("Invalid RPC function name: toString");
    expect(logged).toEqual(["Invalid RPC function name: nope", "went wrong", "Invalid RPC function name: toString"]);
  });

  test("the worker side refuses to install outside a worker", () => {
    expect(() => addRpcListeners({})).toThrow("addRpcListeners must be called from inside a Worker");
  });

  test("only the three protocol types are protocol messages", () => {
    expect(["rpcCall", "rpcReturn", "rpcReady"].every((type) => isRpcMessage({ type }))).toBe(true);
    expect([{ type: "ocr" }, { type: "clip" }, null, "rpcCall"].some(isRpcMessage)).toBe(false);
  });
});
