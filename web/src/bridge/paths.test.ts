import { describe, expect, test } from "vitest";
import { displayPath, pathBytes } from "./paths";

const bytes = (...parts: (string | number[])[]) =>
  parts.flatMap((p) => (typeof p === "string" ? [...Buffer.from(p, "utf8")] : p));

describe("paths from the shell", () => {
  test.each([
    ["plain ASCII", "/v/a b.mp4", bytes("/v/a b.mp4"), "/v/a b.mp4"],
    ["UTF-8 characters", "/v/é日🎮", bytes("/v/é日🎮"), "/v/é日🎮"],
    ["a Latin-1 byte", "/v/caf\udce9.mp4", bytes("/v/caf", [0xe9], ".mp4"), "/v/caf\ufffd.mp4"],
    ["the lowest and highest escaped bytes", "\udc80\udcff", [0x80, 0xff], "\ufffd\ufffd"],
    ["escapes that spell UTF-8 together", "\udcc3\udca9", [0xc3, 0xa9], "\ufffd\ufffd"],
    ["a pair before an escape", "\ud83c\udfae\udc80", bytes("🎮", [0x80]), "🎮\ufffd"],
  ])("%s: bytes and display", (_, path, want, shown) => {
    expect([...pathBytes(path)]).toEqual(want);
    expect(displayPath(path)).toBe(shown);
  });

  test.each(["\ud800", "a\udbffb", "\udc00", "\udc7f.mp4", "\udd00", "\udfff"])(
    "%j stands for no byte: refused, shown as U+FFFD",
    (path) => {
      expect(() => pathBytes(path)).toThrow(/lone UTF-16 surrogate/);
      expect(displayPath(path)).not.toMatch(/[\ud800-\udfff]/);
    },
  );
});
