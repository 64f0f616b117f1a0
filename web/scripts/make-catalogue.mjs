#!/usr/bin/env node
// Writes the built-in configuration catalogue from scripts/catalogue-data.mjs:
//   src/configs/<id>.json      one module per configuration (and the new-trigger template)
//   src/covers/<md5>.png       one generated cover picture per game, named by its digest
//   src/catalogue/list.json    the picker entries, covers as relative paths
//   src/catalogue/hash.ts      the digest of the listed ids
// Run with `npm run catalogue`; the outputs are committed.
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { CUSTOM_TRIGGER, LISTED, UNLISTED } from "./catalogue-data.mjs";

const src = join(import.meta.dirname, "..", "src");
const md5 = (data) => createHash("md5").update(data).digest("hex");

// ---- covers: small PNGs of our own (gradient, disc and stripes coloured from the name) ----
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 3 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      const o = y * (width * 3 + 1) + 1 + x * 3;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
function hsl(h, s, l) {
  const f = (n) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (l - s * Math.min(l, 1 - l) * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4)];
}
function cover(key) {
  const seed = createHash("md5").update(key).digest();
  const h1 = (seed[0] / 255) * 360;
  const h2 = (h1 + 40 + (seed[1] / 255) * 120) % 360;
  const top = hsl(h1, 0.55, 0.35);
  const bottom = hsl(h2, 0.6, 0.18);
  const disc = hsl((h1 + 180) % 360, 0.7, 0.6);
  const W = 120, H = 160;
  const cx = 30 + (seed[2] % 60), cy = 40 + (seed[3] % 60), r = 22 + (seed[4] % 18);
  const stripe = 10 + (seed[5] % 10);
  return png(W, H, (x, y) => {
    const t = y / (H - 1);
    let c = top.map((v, i) => Math.round(v + (bottom[i] - v) * t));
    if (Math.floor((x + y) / stripe) % 4 === 0) c = c.map((v) => Math.min(255, v + 18));
    const d = Math.hypot(x - cx, y - cy);
    if (d < r) c = disc;
    else if (d < r + 3) c = [240, 240, 240];
    return c;
  });
}

// ---- write everything ----
const dir = (p) => (mkdirSync(p, { recursive: true }), p);
const configsDir = dir(join(src, "configs"));
const coversDir = dir(join(src, "covers"));
for (const f of readdirSync(configsDir)) if (f.endsWith(".json")) rmSync(join(configsDir, f));
for (const f of readdirSync(coversDir)) if (f.endsWith(".png")) rmSync(join(coversDir, f));

const coverHash = new Map();
for (const c of LISTED) {
  if (coverHash.has(c.cover)) continue;
  const data = cover(c.cover);
  const hash = md5(data);
  writeFileSync(join(coversDir, hash + ".png"), data);
  coverHash.set(c.cover, hash);
}

const json = (v) => JSON.stringify(v, null, 2) + "\n";
for (const c of [...LISTED, ...UNLISTED]) {
  const module = { id: c.id, title: c.title };
  if (c.exe !== undefined) module.exe = c.exe;
  if (c.version !== undefined) module.version = c.version;
  module.triggers = c.triggers;
  writeFileSync(join(configsDir, c.id + ".json"), json(module));
}
writeFileSync(join(configsDir, "custom-trigger.json"), json(CUSTOM_TRIGGER));

// Picker order: configuration file names sorted as strings.
const list = [...LISTED]
  .sort((a, b) => ((a.id + ".json") < (b.id + ".json") ? -1 : 1))
  .map((c) => ({
    title: c.title,
    id: c.id,
    cover: `../covers/${coverHash.get(c.cover)}.png`,
    custom: false,
    triggerIds: c.triggers.map((t) => t.id),
  }));
writeFileSync(join(src, "catalogue", "list.json"), json(list));

const digest = md5(list.map((e) => e.id).sort().join(""));
writeFileSync(join(src, "catalogue", "hash.ts"), `export const configsHash = "${digest}";\n`);

const triggers = LISTED.reduce((n, c) => n + c.triggers.length, 0);
console.log(`catalogue: ${list.length} listed configurations, ${triggers} triggers, ${coverHash.size} covers, digest ${digest}`);
