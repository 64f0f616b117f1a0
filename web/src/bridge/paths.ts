// File paths as the shell hands them to the page. A Linux file name is bytes and need not
// be UTF-8; the shell sends each byte that is no part of well-formed UTF-8 as the lone low
// surrogate U+DC00+byte (U+DC80..U+DCFF), so "caf\xe9.mp4" (Latin-1) arrives as
// "caf\udce9.mp4" and names the same file when it goes back (see
// platform/shell/page_json.hpp). Keep such a path as it is for every operation; show it
// with `displayPath`.

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

// The path for people to read: every lone surrogate (a byte that is no UTF-8) as U+FFFD.
export function displayPath(path: string): string {
  return path.replace(LONE_SURROGATE, "\uFFFD");
}

// The bytes of the file name the path stands for: characters as UTF-8, each U+DC80..U+DCFF
// as its byte. Any other lone surrogate stands for nothing and throws.
export function pathBytes(path: string): Uint8Array {
  const out: number[] = [];
  for (let i = 0; i < path.length; i++) {
    const unit = path.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = path.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        const cp = 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00);
        out.push(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 63), 0x80 | ((cp >> 6) & 63), 0x80 | (cp & 63));
        i++;
        continue;
      }
    }
    if (unit >= 0xdc80 && unit <= 0xdcff) out.push(unit - 0xdc00);
    else if (unit >= 0xd800 && unit <= 0xdfff)
      throw new Error(`path holds a lone UTF-16 surrogate U+${unit.toString(16).toUpperCase()}, which stands for no byte`);
    else if (unit < 0x80) out.push(unit);
    else if (unit < 0x800) out.push(0xc0 | (unit >> 6), 0x80 | (unit & 63));
    else out.push(0xe0 | (unit >> 12), 0x80 | ((unit >> 6) & 63), 0x80 | (unit & 63));
  }
  return Uint8Array.from(out);
}
