import { createRoot, createSignal } from "solid-js";
import { describe, expect, test, vi } from "vitest";
import { createTriggerWorker } from "./client";
import { installRpcListeners, type RpcEndpoint } from "./rpc";

// A worker whose other end runs in this process: its functions answer after `readyAfter`.
function fakeWorker(functions: Record<string, (...a: never[]) => unknown>, readyAfter = 20) {
  type L = (e: MessageEvent) => void;
  const page = new Set<L>(), inside = new Set<L>();
  const deliver = (to: Set<L>, data: unknown) => setTimeout(() => to.forEach((l) => l({ data: structuredClone(data) } as MessageEvent)));
  const scope: RpcEndpoint = {
    postMessage: (m) => deliver(page, m),
    addEventListener: (_, l) => void inside.add(l),
    removeEventListener: (_, l) => void inside.delete(l),
  };
  const worker = {
    postMessage: (m: unknown) => deliver(inside, m),
    addEventListener: (type: string, l: L) => void (type === "message" && page.add(l)),
    removeEventListener: (_: string, l: L) => void page.delete(l),
  };
  setTimeout(() => installRpcListeners(scope, functions), readyAfter);
  return { worker: worker as unknown as Worker, notify: (m: unknown) => scope.postMessage(m) };
}

describe("page client", () => {
  test("starts on the first call, waits for ready, and turns notifications into values", async () => {
    const [selected, setSelected] = createSignal<string | undefined>("a");
    const calls: unknown[][] = [];
    let fake: ReturnType<typeof fakeWorker> | undefined;
    const spawn = vi.fn(() => {
      fake = fakeWorker({ setTriggersInWorker: (...a: never[]) => void calls.push(a) });
      return fake.worker;
    });
    const client = createRoot(() => createTriggerWorker({ selectedTriggerId: selected, spawn }));
    expect(spawn).not.toHaveBeenCalled();
    expect(client.started()).toBe(false);
    await client.setTriggersInWorker([]);
    await client.setTriggersInWorker([]);
    expect(spawn).toHaveBeenCalledTimes(1);
    expect(calls).toEqual([[[]], [[]]]);

    const clips: unknown[] = [];
    const off = client.onClip((n) => clips.push(n));
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    const page = { text: "x", confidence: 1, blocks: [] };
    fake!.notify({ type: "ocr", triggerId: "b", text: "other", page, time: 1 });
    fake!.notify({ type: "ocr", triggerId: "a", text: "mine", page, time: 2 });
    fake!.notify({ type: "clip", triggerId: "a", text: "mine", frameTime: 7 });
    expect(client.ocrReadiness()).toBe("not-ready");
    fake!.notify({ type: "ocr-ready", language: "eng", count: 2 });
    await new Promise((r) => setTimeout(r, 10));
    expect(client.latestRecognition()?.text).toBe("mine");
    expect(client.ocrReadiness()).toBe("ready");
    expect(clips).toEqual([{ type: "clip", triggerId: "a", text: "mine", frameTime: 7 }]);
    expect(log.mock.calls.some((c) => c.includes("CLIP IT BABY 🚀"))).toBe(true);
    off();
    setSelected("b");
    fake!.notify({ type: "clip", triggerId: "a", text: "again", frameTime: 8 });
    fake!.notify({ type: "ocr", triggerId: "b", text: "now b", page, time: 1 });
    await new Promise((r) => setTimeout(r, 10));
    expect(clips).toHaveLength(1);
    expect(client.latestRecognition()?.text).toBe("now b");
    log.mockRestore();
  });

  test("a worker that cannot start rejects the calls", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const client = createTriggerWorker({
      selectedTriggerId: () => undefined,
      spawn: () => {
        throw new Error("no workers here");
      },
    });
    await expect(client.setModeInWorker("t", "preview")).rejects.toThrow("no workers here");
    error.mockRestore();
  });
});
