// CMX 3600 edit decision list (.edl): one cut event per clip, source timecode counted from
// the start of its file, record timecode from 01:00:00:00, non-drop frame. The source file
// is named in a "FROM CLIP NAME" comment (reel AX) and the detection is a locator.
import { frames, sourceName, type Timeline } from "./model";

const RECORD_START_HOURS = 1;

// HH:MM:SS:FF at an integer frame rate.
export function timecode(frameCount: number, rate: number): string {
  const fps = Math.round(rate);
  const ff = frameCount % fps;
  const totalSeconds = Math.floor(frameCount / fps);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(Math.floor(totalSeconds / 3600))}:${p(Math.floor(totalSeconds / 60) % 60)}:${p(totalSeconds % 60)}:${p(ff)}`;
}

// EDL titles and comments are single lines of plain text.
const oneLine = (s: string) => s.replace(/[\r\n]+/g, " ");

export function toEdl(t: Timeline): string {
  const r = Math.round(t.rate);
  const lines = [`TITLE: ${oneLine(t.name)}`, "FCM: NON-DROP FRAME", ""];
  let record = RECORD_START_HOURS * 3600 * r;
  t.clips.forEach((c, i) => {
    const srcIn = frames(c.start, r);
    const srcOut = frames(c.end, r);
    const recIn = record;
    record += srcOut - srcIn;
    const event = String(i + 1).padStart(3, "0");
    lines.push(
      `${event}  AX       AA/V  C        ${timecode(srcIn, r)} ${timecode(srcOut, r)} ${timecode(recIn, r)} ${timecode(record, r)}`,
      `* FROM CLIP NAME: ${oneLine(sourceName(c.sourcePath))}`,
      `* LOC: ${timecode(recIn + frames(c.marker.time, r) - srcIn, r)} RED     ${oneLine(c.marker.name)}`,
      "",
    );
  });
  return lines.join("\n");
}
