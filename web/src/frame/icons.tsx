// A few line icons of our own, drawn in the current text colour.
const PATHS: Record<string, string> = {
  reload: "M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7",
  settings: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12l2-1-1-3-2 .3-1.3-1.3.3-2-3-1-1 2h-2l-1-2-3 1 .3 2L6 7.3 4 7 3 10l2 1v2l-2 1 1 3 2-.3L7.3 18 7 20l3 1 1-2h2l1 2 3-1-.3-2 1.3-1.3 2 .3 1-3-2-1z",
  close: "M6 6l12 12M18 6L6 18",
  plus: "M12 5v14M5 12h14",
  import: "M12 3v12m0 0l-4-4m4 4l4-4M4 17v3h16v-3",
  export: "M12 15V3m0 0L8 7m4-4l4 4M4 17v3h16v-3",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
  folder: "M3 6h6l2 2h10v11H3z",
};

export function Icon(props: { name: keyof typeof PATHS & string }) {
  return (
    <svg class="icon" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={PATHS[props.name]} />
    </svg>
  );
}

export function Logo() {
  return (
    <svg class="logo" viewBox="0 0 32 32" width="26" height="26" aria-hidden="true">
      <rect x="2" y="6" width="28" height="20" rx="4" fill="#3b82f6" />
      <path d="M13 11l8 5-8 5z" fill="#fff" />
    </svg>
  );
}
