import { expect, test } from "vitest";
import { errorText } from "./errors";

test.each([
  ["an Error", new Error("disk full"), "disk full"],
  ["a string the shell rejected with", "no such window", "no such window"],
  ["an error-like object", { message: "bad path", code: 2 }, "bad path"],
  ["anything else", 42, "42"],
  ["nothing", undefined, "undefined"],
])("the text of %s", (_, err, text) => {
  expect(errorText(err)).toBe(text);
});
