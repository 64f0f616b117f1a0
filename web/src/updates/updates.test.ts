import { describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import type { Bridge } from "../bridge";
import { createUpdates } from "./updates";

const manifest = { version: "0.16.0", url: "https://x/p", sha256: "a".repeat(64), signature: "s", notes: "n", pub_date: "" };

function bridgeWith(answers: Record<string, () => Promise<unknown>>): Bridge & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    invoke: vi.fn(async (name: string) => {
      calls.push(name);
      return answers[name]!();
    }) as never,
    listen: () => () => {},
    insideShell: () => true,
    windowLabel: () => "main",
  };
}

describe("updates", () => {
  it("check: a newer version offers the update, none is up to date, a failure is an error with its text", async () => {
    await createRoot(async (dispose) => {
      const found = createUpdates({ bridge: bridgeWith({ update_check: async () => ({ shouldUpdate: true, manifest }) }) });
      await found.check();
      expect(found.status()).toBe("update-available");
      expect(found.manifest()?.version).toBe("0.16.0");
      const none = createUpdates({ bridge: bridgeWith({ update_check: async () => ({ shouldUpdate: false, manifest: null }) }) });
      expect(none.status()).toBe("checking");
      await none.check();
      expect(none.status()).toBe("up-to-date");
      const down = createUpdates({
        bridge: bridgeWith({ update_check: () => Promise.reject(new Error("checking for updates failed: Couldn't connect to server")) }),
      });
      await down.check();
      expect(down.status()).toBe("error");
      expect(down.error()).toBe("checking for updates failed: Couldn't connect to server");
      dispose();
    });
  });

  it("install: status events drive the panel, success relaunches, an ERROR event keeps its text and no relaunch", async () => {
    await createRoot(async (dispose) => {
      let store!: ReturnType<typeof createUpdates>;
      const ok = bridgeWith({
        update_check: async () => ({ shouldUpdate: true, manifest }),
        update_install: async () => {
          store.onStatusEvent({ status: "PENDING", error: null });
          expect(store.status()).toBe("updating");
          store.onStatusEvent({ status: "DONE", error: null });
          return null;
        },
        update_relaunch: async () => null,
      });
      store = createUpdates({ bridge: ok });
      await store.check();
      await store.install();
      expect(store.status()).toBe("updated");
      expect(ok.calls).toEqual(["update_check", "update_install", "update_relaunch"]);

      const text = "the update's signature does not match the downloaded file";
      const bad = bridgeWith({
        update_check: async () => ({ shouldUpdate: true, manifest }),
        update_install: async () => {
          store.onStatusEvent({ status: "ERROR", error: text });
          throw new Error(text);
        },
        update_relaunch: async () => null,
      });
      store = createUpdates({ bridge: bad });
      await store.check();
      await store.install();
      expect(store.status()).toBe("error");
      expect(store.error()).toBe(text);
      expect(bad.calls).not.toContain("update_relaunch");
      store.skip();
      expect(store.status()).toBe("skipped");
      dispose();
    });
  });
});
