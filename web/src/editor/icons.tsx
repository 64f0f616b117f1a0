// The editor's line icons, drawn in the current text colour.
const PATHS = {
  pencil: "M4 20h4L19 9l-4-4L4 16zM14 6l4 4",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
  eyedropper: "M14 4l6 6-2 2-6-6zM12 8l-8 8v4h4l8-8",
  tick: "M5 12l5 5 9-10",
} as const;

export function EditorIcon(props: { name: keyof typeof PATHS }) {
  return (
    <svg class="icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={PATHS[props.name]} />
    </svg>
  );
}
