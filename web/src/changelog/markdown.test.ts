// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";

describe("release notes Markdown", () => {
  it("renders headings, lists, code and links", () => {
    const html = renderMarkdown("# Zelvane 1.0.0\n\n- first `-s`\n- [site](https://zelvane.app)\n");
    const root = document.createElement("div");
    root.innerHTML = html;
    expect(root.querySelector("h1")?.textContent).toBe("Zelvane 1.0.0");
    expect([...root.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["first -s", "site"]);
    expect(root.querySelector("a")?.getAttribute("href")).toBe("https://zelvane.app");
  });

  it.each([
    ["a script element", "<script>window.__hit = 1</script>text"],
    ["an event handler", '<img src="x.png" onerror="window.__hit = 1">'],
    ["a javascript: link", "[click](javascript:window.__hit=1)"],
    ["a raw javascript: anchor", '<a href="javascript:window.__hit=1">x</a>'],
    ["an iframe", '<iframe src="https://example.com" onload="window.__hit=1"></iframe>'],
    ["an svg with a handler", '<svg><g onload="window.__hit=1"></g></svg>'],
    ["a form", '<form action="https://example.com"><button>go</button></form>'],
  ])("drops %s", (_, markdown) => {
    const root = document.createElement("div");
    root.innerHTML = renderMarkdown(markdown);
    expect(root.querySelector("script, iframe, form")).toBeNull();
    for (const el of root.querySelectorAll("*")) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith("on")).toBe(false);
      expect(el.getAttribute("href") ?? "").not.toMatch(/^javascript:/i);
    }
  });
});
