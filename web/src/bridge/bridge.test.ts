import { createRoot } from "solid-js";
import { afterEach, describe, expect, test, vi } from "vitest";
import { bridgeReady, DESKTOP_ONLY, insideShell, invoke, listen, listenBackendEvent } from "./index";
import type { EventMeta, ShellBridge } from "./types";

type Handler = (payload: unknown, meta: EventMeta) => void;

// An in-memory stand-in for the shell's injected object.
function fakeShell(answer: (name: string, args: object) => Promise<unknown>) {
  const handlers = new Map<number, { event: string; handler: Handler }>();
  let next = 1;
  const bridge: ShellBridge & { emit(event: string, payload: unknown, target?: string): void } = {
    label: "main",
    invoke: vi.fn(answer),
    listen: vi.fn((event: string, handler: Handler) => {
      handlers.set(next, { event, handler });
      return next++;
    }),
    unlisten: vi.fn((id: number) => void handlers.delete(id)),
    ready: vi.fn(),
    emit(event, payload, target) {
      for (const h of handlers.values()) if (h.event === event) h.handler(payload, { event, target: target ?? null });
    },
  };
  (globalThis as { window?: unknown }).window = { __ZELVANE__: bridge };
  return { bridge, handlers };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("invoke", () => {
  test("outside the shell every command rejects with the desktop-only text", async () => {
    expect(insideShell()).toBe(false);
    await expect(invoke("get_port", {})).rejects.toThrow(DESKTOP_ONLY);
    bridgeReady(); // nothing to tell; must not throw
  });

  test("passes name and arguments through and answers the shell's value", async () => {
    const { bridge } = fakeShell(async () => 4123);
    await expect(invoke("get_port", {})).resolves.toBe(4123);
    await invoke("clip", { inputPath: "/v/a.mp4", start: 5, end: 12, outputPath: "/o/a.mp4" });
    expect(bridge.invoke).toHaveBeenLastCalledWith("clip", { inputPath: "/v/a.mp4", start: 5, end: 12, outputPath: "/o/a.mp4" });
  });

  test.each([
    ["a plain text", "command nope not found"],
    ["an object with a message", { message: "command nope not found" }],
    ["an Error", new Error("command nope not found")],
  ])("a rejection carrying %s becomes an Error with that message", async (_, reason) => {
    fakeShell(() => Promise.reject(reason));
    const err = await invoke("stop_job", {}).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe("command nope not found");
  });
});

describe("events", () => {
  test("a target narrows delivery to events addressed to that window", () => {
    const { bridge } = fakeShell(async () => null);
    const all: unknown[] = [];
    const terminalOnly: unknown[] = [];
    listen("log", (p) => all.push(p));
    listen("log", (p) => terminalOnly.push(p), "terminal");
    bridge.emit("log", "a");
    bridge.emit("log", "b", "terminal");
    bridge.emit("log", "c", "main");
    expect(all).toEqual(["a", "b", "c"]);
    expect(terminalOnly).toEqual(["b"]);
  });

  test("listenBackendEvent subscribes on mount and unsubscribes on tear-down, once", () => {
    const { bridge, handlers } = fakeShell(async () => null);
    const seen: unknown[] = [];
    const dispose = createRoot((dispose) => {
      listenBackendEvent("trigger-run", (p) => seen.push(p.triggerId));
      return dispose;
    });
    expect(handlers.size).toBe(1);
    const run = (triggerId: string) => ({ frameNum: 1, stats: null, timestamp: 0.5, triggerId, value: "KILL" });
    bridge.emit("trigger-run", run("x"));
    dispose();
    bridge.emit("trigger-run", run("y"));
    expect(seen).toEqual(["x"]);
    expect(bridge.unlisten).toHaveBeenCalledTimes(1);
    expect(handlers.size).toBe(0);
  });
});
