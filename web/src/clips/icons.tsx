// Line icons of the clips panel, drawn in the current text colour.
const PATHS = {
  play: "M7 5l12 7-12 7z",
  pause: "M8 5v14M16 5v14",
  minus: "M6 12h12",
  plus: "M12 6v12M6 12h12",
  add: "M4 6h11v12H4zM15 10l5-3v10l-5-3M9.5 9.5v5M7 12h5",
  clear: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
  save: "M5 4h11l3 3v13H5zM8 4v5h7V4M8 20v-6h8v6",
  trigger: "M4 12h4l3-7 4 14 3-7h2",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
  terminal: "M4 5h16v14H4zM7 9l3 3-3 3M12 15h5",
  film: "M4 4h16v16H4zM8 4v16M16 4v16M4 8h4M4 12h4M4 16h4M16 8h4M16 12h4M16 16h4",
  layers: "M12 4l8 4-8 4-8-4zM4 12l8 4 8-4M4 16l8 4 8-4",
  timeline: "M4 6h9M4 12h14M4 18h7M16 4v4M20 10v4M14 16v4",
  phone: "M8 3h8a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM11 18h2",
};

export type ClipIconName = keyof typeof PATHS;

export function ClipIcon(props: { name: ClipIconName; size?: number }) {
  return (
    <svg class="icon" viewBox="0 0 24 24" width={props.size ?? 16} height={props.size ?? 16} fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={PATHS[props.name]} />
    </svg>
  );
}
