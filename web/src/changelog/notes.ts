// The release notes: one Markdown document per released version in ./notes, named
// <version>.md. Each is its own piece of the build, loaded only when it is shown.
const NOTES = import.meta.glob<string>("./notes/*.md", { query: "?raw", import: "default" });

// The versions that have notes.
export function notesVersions(): string[] {
  return Object.keys(NOTES).map((path) => path.slice("./notes/".length, -".md".length));
}

// The notes of `version`, or undefined when that version has none. Rejects when the
// piece could not be loaded.
export async function loadNotes(version: string): Promise<string | undefined> {
  const load = NOTES[`./notes/${version}.md`];
  return load ? await load() : undefined;
}
