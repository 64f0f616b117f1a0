// Markdown to HTML for the release notes. The page can call native commands, so the HTML
// is sanitised: no scripts, no event handlers, no javascript: links, whatever the text holds.
import DOMPurify from "dompurify";
import { marked } from "marked";

export function renderMarkdown(text: string): string {
  const html = marked.parse(text, { async: false, gfm: true });
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ["style", "form", "iframe"] });
}
