// Final Cut Pro XML (.fcpxml, version 1.9): one asset per source file, one asset-clip per
// found clip on the project's spine, each with a marker at the detection.
import { fileUrl, frames, sourceName, type Timeline } from "./model";

const xml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

export function toFcpxml(t: Timeline): string {
  const r = t.rate;
  const at = (frameCount: number) => (frameCount === 0 ? "0s" : `${frameCount}/${r}s`);
  const assets = new Map<string, { id: string; frames: number }>();
  for (const c of t.clips) {
    const a = assets.get(c.sourcePath) ?? { id: `r${assets.size + 2}`, frames: 0 };
    a.frames = Math.max(a.frames, frames(c.end, r));
    assets.set(c.sourcePath, a);
  }
  const lines = [
    `<?xml version="1.0" encoding="UTF-8"?>`,
    `<!DOCTYPE fcpxml>`,
    `<fcpxml version="1.9">`,
    `    <resources>`,
    `        <format id="r1" frameDuration="1/${r}s" width="${t.width}" height="${t.height}"/>`,
  ];
  for (const [path, a] of assets) {
    lines.push(
      `        <asset id="${a.id}" name="${xml(sourceName(path))}" start="0s" duration="${at(a.frames)}" hasVideo="1" hasAudio="1" format="r1" src="${xml(fileUrl(path))}"/>`,
    );
  }
  let offset = 0;
  const spine: string[] = [];
  for (const c of t.clips) {
    const start = frames(c.start, r);
    const length = frames(c.end, r) - start;
    spine.push(
      `                        <asset-clip ref="${assets.get(c.sourcePath)!.id}" name="${xml(c.name)}" offset="${at(offset)}" start="${at(start)}" duration="${at(length)}" format="r1" tcFormat="NDF">`,
      `                            <marker start="${at(frames(c.marker.time, r))}" duration="1/${r}s" value="${xml(c.marker.name)}"/>`,
      `                        </asset-clip>`,
    );
    offset += length;
  }
  lines.push(
    `    </resources>`,
    `    <library>`,
    `        <event name="${xml(t.name)}">`,
    `            <project name="${xml(t.name)}">`,
    `                <sequence format="r1" duration="${at(offset)}" tcStart="0s" tcFormat="NDF">`,
    `                    <spine>`,
    ...spine,
    `                    </spine>`,
    `                </sequence>`,
    `            </project>`,
    `        </event>`,
    `    </library>`,
    `</fcpxml>`,
  );
  return lines.join("\n") + "\n";
}
