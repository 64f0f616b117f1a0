import { readdirSync } from "node:fs";
import { resolve } from "node:path";
import { expect, test } from "vitest";
import { openPage, suiteBrowser } from "../support/browser";

// The built trigger worker script, by its hashed name.
const WORKER = readdirSync(resolve(import.meta.dirname, "../../dist/assets")).find((f) => /^trigger\.worker-[0-9a-f]+\.js$/.test(f));

const browser = suiteBrowser();

test("the built worker reads a drawn banner with the bundled recogniser and reports a match", async () => {
  expect(WORKER).toBeDefined();
  const { page, foreignRequests } = await openPage(browser(), "/index.html");
  const result = await page.evaluate(async (script) => {
    const worker = new Worker(`/assets/${script}`);
    const messages: { type: string; [k: string]: unknown }[] = [];
    let seq = 0;
    const ready = new Promise<void>((done) => {
      worker.addEventListener("message", (e) => {
        messages.push(e.data);
        if (e.data.type === "rpcReady") done();
      });
    });
    const call = (fn: string, args: unknown[], transfer: Transferable[] = []) =>
      new Promise<unknown>((done, fail) => {
        const id = `call-${++seq}`;
        const listener = (e: MessageEvent) => {
          if (e.data.type !== "rpcReturn" || e.data.id !== id) return;
          worker.removeEventListener("message", listener);
          if (e.data.error) fail(new Error(e.data.error));
          else done(e.data.returnValue);
        };
        worker.addEventListener("message", listener);
        worker.postMessage({ type: "rpcCall", function: fn, args, id }, transfer);
      });
    await ready;

    // A 1280 × 720 frame: dark background, the banner "ELIMINATED" in white lower right.
    const canvas = document.createElement("canvas");
    canvas.width = 1280;
    canvas.height = 720;
    const ctx = canvas.getContext("2d")!;
    ctx.fillStyle = "#203040";
    ctx.fillRect(0, 0, 1280, 720);
    ctx.fillStyle = "#ffffff";
    ctx.font = "bold 48px sans-serif";
    ctx.fillText("ELIMINATED", 820, 620);
    const trigger = {
      id: "banner", configId: "test", title: "Banner", enabled: true, debug: false,
      ai: { type: "ocr" },
      // 40 % of the width from the right edge, 20 % of the height from the bottom.
      cropFunction: { x: 40, y: 20, width: 40, height: 20, xUnit: "%", yUnit: "%", widthUnit: "%", heightUnit: "%", xAnchor: "right", yAnchor: "bottom" },
      filters: [{ type: "threshold", r: 255, g: 255, b: 255, threshold: 42 }],
      parser: { type: "regex", regex: "elim" },
    };
    const bad = await call("setModeInWorker", ["nobody", "preview"]).catch((e: Error) => e.message);
    const unknown = await call("noSuchFunction", []).catch((e: Error) => e.message);
    await call("initTesseractInWorker", ["eng", 1]);
    await call("setTriggersInWorker", [[trigger]]);
    await call("setFrameStreamInWorker", [1280, 720]);
    const bitmap = await createImageBitmap(canvas);
    await call("setFrameInWorker", [bitmap, 12.5], [bitmap]);
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline && !messages.some((m) => m.type === "clip")) await new Promise((r) => setTimeout(r, 100));
    worker.terminate();
    return {
      bad, unknown,
      transferred: bitmap.width === 0,
      ready: messages.find((m) => m.type === "ocr-ready"),
      ocr: messages.find((m) => m.type === "ocr"),
      clip: messages.find((m) => m.type === "clip"),
    };
  }, WORKER!);
  expect(result.bad).toBe("no subscription for trigger nobody");
  expect(result.unknown).toBe("Invalid RPC function name: noSuchFunction");
  // The frame went to the worker, not a copy of it.
  expect(result.transferred).toBe(true);
  expect(result.ready).toMatchObject({ language: "eng", count: 1 });
  const ocr = result.ocr as { text: string; page: { confidence: number; blocks: { text: string; bbox: object }[] }; time: number } | undefined;
  expect(ocr?.text.trim()).toBe("ELIMINATED");
  expect(ocr!.page.confidence).toBeGreaterThan(50);
  expect(ocr!.page.blocks[0]?.text.trim()).toBe("ELIMINATED");
  expect(ocr!.time).toBeGreaterThan(0);
  expect(result.clip).toEqual({ type: "clip", triggerId: "banner", text: ocr!.text, frameTime: 12.5 });
  expect(foreignRequests).toEqual([]);
});
