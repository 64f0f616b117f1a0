import { createRoot } from "solid-js";
import { describe, expect, test } from "vitest";
import type { Bridge, LanguageDownloadEvent } from "../bridge";
import { createLanguageData, optionMark, pickerStatus, type LanguageState } from "./language-data";
import { offeredLanguages, PUBLISHED, searchLanguages } from "./languages";

// A shell stand-in: answers "languages_installed" from a list, holds every
// "language_download" until the test settles it, and hands "language-download" events to
// the page's listener.
function fakeShell(installed: string[], inside = true) {
  const calls: string[] = [];
  const downloads: { language: string; resolve(): void; reject(message: string): void }[] = [];
  let onProgress: ((e: LanguageDownloadEvent) => void) | undefined;
  const bridge = {
    insideShell: () => inside,
    windowLabel: () => "main",
    listen: (event: string, handler: (e: LanguageDownloadEvent) => void) => {
      if (event === "language-download") onProgress = handler;
      return () => {};
    },
    invoke: async (name: string, args: { language?: string }) => {
      calls.push(args.language ? `${name} ${args.language}` : name);
      if (name === "languages_installed") return [...installed];
      if (name === "language_download")
        return new Promise<null>((resolve, reject) =>
          downloads.push({ language: args.language!, resolve: () => resolve(null), reject: (m) => reject(new Error(m)) }),
        );
      throw new Error(`unexpected command ${name}`);
    },
  } as unknown as Bridge;
  const progress = (language: string, received: number, total: number | null) => onProgress?.({ language, received, total });
  return { bridge, calls, downloads, progress };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the Language picker's languages", () => {
  test("every published language and any other installed data, by name; not the orientation data", () => {
    const offered = offeredLanguages(["eng", "osd", "equ", "game_font"]);
    expect(offered.length).toBe(Object.keys(PUBLISHED).length + 1);
    expect(offered.map((l) => l.code)).toContain("chi_sim");
    expect(offered.map((l) => l.code)).not.toContain("osd");
    expect(offered.find((l) => l.code === "game_font")).toEqual({ code: "game_font", name: "game_font", flag: "🏳️" });
    const names = offered.map((l) => l.name);
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b)));
    expect(searchLanguages(offered, "germ").map((l) => l.code)).toEqual(["frk", "deu", "deu_frak"]);
  });
});

describe("language data states", () => {
  test("outside the desktop program nothing is known and nothing is asked", async () => {
    const shell = fakeShell(["eng"], false);
    const data = createRoot(() => createLanguageData({ bridge: shell.bridge }));
    await data.refresh();
    expect(shell.calls).toEqual([]);
    expect(data.state("eng")).toEqual({ kind: "unknown" });
    expect(optionMark(data.state("eng"))).toBeUndefined();
    // The preview's note still applies: the page carries English only.
    expect(pickerStatus("deu", data.state("deu"))).toEqual({
      preview: "The live preview reads English, not German: only English is bundled with the page. Find Clips reads German.",
    });
  });

  test("installed and missing languages, a download with its progress, then installed", async () => {
    const shell = fakeShell(["eng", "fra"]);
    const data = createRoot(() => createLanguageData({ bridge: shell.bridge }));
    await data.refresh();
    expect(data.state("eng")).toEqual({ kind: "installed" });
    expect(data.state("deu")).toEqual({ kind: "missing" });
    expect(optionMark(data.state("eng"))).toEqual({ text: "✓", title: "On this machine" });
    expect(optionMark(data.state("deu"))).toEqual({ text: "⤓", title: "Downloaded when chosen" });
    // English, on the machine and bundled: nothing to say.
    expect(pickerStatus("eng", data.state("eng"))).toEqual({});
    expect(pickerStatus("deu", data.state("deu")).jobs).toEqual({
      kind: "missing",
      text: "The German language data is not on this machine yet; Find Clips downloads it.",
      action: "Download",
    });

    const done = data.download("deu");
    const again = data.download("deu");
    expect(again).toBe(done);
    await flush();
    expect(shell.calls).toEqual(["languages_installed", "language_download deu"]);
    expect(data.state("deu")).toEqual({ kind: "downloading", received: 0, total: null });

    shell.progress("deu", 1_500_000, null);
    expect(pickerStatus("deu", data.state("deu")).jobs?.text).toBe("Downloading the German language data… 1.5 MB");
    shell.progress("deu", 4_000_000, 16_000_000);
    // Another language's download (a job's start) is not this picker's.
    shell.progress("jpn", 10, 20);
    expect(data.state("jpn")).toEqual({ kind: "missing" });
    expect(data.state("deu")).toEqual({ kind: "downloading", received: 4_000_000, total: 16_000_000 });
    expect(optionMark(data.state("deu"))).toEqual({ text: "25%", title: "Downloading" });
    expect(pickerStatus("deu", data.state("deu")).jobs).toEqual({
      kind: "downloading",
      text: "Downloading the German language data… 25% of 16.0 MB",
      percent: 25,
    });

    shell.downloads[0]!.resolve();
    await done;
    expect(data.state("deu")).toEqual({ kind: "installed" });
    expect(pickerStatus("deu", data.state("deu")).jobs).toBeUndefined();
    // Progress after the end changes nothing.
    shell.progress("deu", 1, 2);
    expect(data.state("deu")).toEqual({ kind: "installed" });
  });

  test("a failed download says why and offers a retry, which starts afresh", async () => {
    const shell = fakeShell(["eng"]);
    const data = createRoot(() => createLanguageData({ bridge: shell.bridge }));
    await data.refresh();
    const first = data.download("kor");
    await flush();
    shell.progress("kor", 100, 1000);
    const reason = "language data download failed: HTTP 404 from http://127.0.0.1:9/tesseract-ocr/tessdata/raw/4.00/kor.traineddata";
    shell.downloads[0]!.reject(reason);
    await first;
    const failed: LanguageState = { kind: "failed", message: reason };
    expect(data.state("kor")).toEqual(failed);
    expect(optionMark(failed)).toEqual({ text: "!", title: "Download failed" });
    expect(pickerStatus("kor", failed).jobs).toEqual({
      kind: "failed",
      text: `Could not download the Korean language data: ${reason}`,
      action: "Retry",
    });

    const retry = data.download("kor");
    await flush();
    expect(data.state("kor")).toEqual({ kind: "downloading", received: 0, total: null });
    shell.downloads[1]!.resolve();
    await retry;
    expect(data.state("kor")).toEqual({ kind: "installed" });
    expect(shell.calls.filter((c) => c.startsWith("language_download"))).toEqual(["language_download kor", "language_download kor"]);
  });

  test("the preview's note names what it reads instead, and is absent for a bundled language", () => {
    const installed: LanguageState = { kind: "installed" };
    expect(pickerStatus("eng", installed).preview).toBeUndefined();
    expect(pickerStatus("chi_sim", installed)).toEqual({
      preview:
        "The live preview reads English, not Chinese (Simplified): only English is bundled with the page. Find Clips reads Chinese (Simplified).",
    });
    expect(pickerStatus("deu", installed, ["eng", "deu"]).preview).toBeUndefined();
  });
});
