// A small WebM (Matroska) reader for the tests: the tracks, the segment's duration and
// every block with its track, absolute time (ms) and key flag. Reads what the page's
// muxer writes; a malformed file throws.

export interface WebmTrack {
  number: number;
  type: number;
  codecId: string;
  codecPrivate?: Uint8Array;
  width?: number;
  height?: number;
  channels?: number;
}

export interface WebmBlock {
  track: number;
  timeMs: number;
  key: boolean;
  data: Uint8Array;
}

export interface WebmFile {
  docType: string;
  durationMs?: number;
  timecodeScale: number;
  tracks: WebmTrack[];
  blocks: WebmBlock[];
}

const MASTERS = new Set([0x1a45dfa3, 0x18538067, 0x1549a966, 0x1654ae6b, 0xae, 0xe0, 0xe1, 0x1f43b675, 0xa0]);

function vint(bytes: Uint8Array, pos: number, keepMarker: boolean): { value: number; length: number; unknown: boolean } {
  const first = bytes[pos];
  if (first === undefined) throw new Error(`truncated at ${pos}`);
  let length = 1;
  while (length <= 8 && !(first & (0x80 >> (length - 1)))) length++;
  if (length > 8) throw new Error(`bad variable-size integer at ${pos}`);
  let value = keepMarker ? first : first & (0xff >> length);
  let allOnes = value === (0xff >> length);
  for (let i = 1; i < length; i++) {
    const b = bytes[pos + i];
    if (b === undefined) throw new Error(`truncated at ${pos + i}`);
    value = value * 256 + b;
    if (b !== 0xff) allOnes = false;
  }
  return { value, length, unknown: !keepMarker && allOnes };
}

const uint = (b: Uint8Array) => b.reduce((v, x) => v * 256 + x, 0);
const float = (b: Uint8Array) => {
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  return b.byteLength === 4 ? view.getFloat32(0) : view.getFloat64(0);
};
const text = (b: Uint8Array) => new TextDecoder().decode(b).replace(/\0+$/, "");

export function readWebm(bytes: Uint8Array): WebmFile {
  const file: WebmFile = { docType: "", timecodeScale: 1_000_000, tracks: [], blocks: [] };
  let track: WebmTrack | undefined;
  let clusterTime = 0;
  let durationTicks: number | undefined;
  const raw: { track: number; ticks: number; key: boolean; data: Uint8Array }[] = [];
  let group: { block?: Uint8Array; referenced: boolean } | undefined;

  const block = (data: Uint8Array, simple: boolean, referenced = false) => {
    const t = vint(data, 0, false);
    const rel = new DataView(data.buffer, data.byteOffset + t.length, 2).getInt16(0);
    const flags = data[t.length + 2]!;
    raw.push({ track: t.value, ticks: clusterTime + rel, key: simple ? (flags & 0x80) !== 0 : !referenced, data: data.subarray(t.length + 3) });
  };

  const walk = (start: number, end: number) => {
    let pos = start;
    while (pos < end) {
      const id = vint(bytes, pos, true);
      const size = vint(bytes, pos + id.length, false);
      const body = pos + id.length + size.length;
      const stop = size.unknown ? end : body + size.value;
      if (stop > bytes.length) throw new Error(`element 0x${id.value.toString(16)} runs past the end`);
      const data = bytes.subarray(body, stop);
      if (id.value === 0xae) track = { number: 0, type: 0, codecId: "" };
      if (id.value === 0xa0) group = { referenced: false };
      if (MASTERS.has(id.value)) walk(body, stop);
      else
        switch (id.value) {
          case 0x4282: file.docType = text(data); break;
          case 0x2ad7b1: file.timecodeScale = uint(data); break;
          case 0x4489: durationTicks = float(data); break;
          case 0xd7: track!.number = uint(data); break;
          case 0x83: track!.type = uint(data); break;
          case 0x86: track!.codecId = text(data); break;
          case 0x63a2: track!.codecPrivate = data; break;
          case 0xb0: track!.width = uint(data); break;
          case 0xba: track!.height = uint(data); break;
          case 0x9f: track!.channels = uint(data); break;
          case 0xe7: clusterTime = uint(data); break;
          case 0xa3: block(data, true); break;
          case 0xa1: group!.block = data; break;
          case 0xfb: group!.referenced = true; break;
        }
      if (id.value === 0xae) file.tracks.push(track!);
      if (id.value === 0xa0 && group?.block) block(group.block, false, group.referenced);
      pos = stop;
    }
  };
  walk(0, bytes.length);
  const ms = file.timecodeScale / 1_000_000;
  file.blocks = raw.map((b) => ({ track: b.track, timeMs: b.ticks * ms, key: b.key, data: b.data }));
  if (durationTicks !== undefined) file.durationMs = durationTicks * ms;
  return file;
}

// A VP8 frame is a key frame when bit 0 of its first byte is clear.
export const isVp8KeyFrame = (data: Uint8Array) => data.length > 0 && (data[0]! & 1) === 0;
