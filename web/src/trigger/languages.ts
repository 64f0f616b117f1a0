// The recognition languages whose data the page carries (see vite.config.ts). A language
// that is not here falls back to the default with a logged error.
export const DEFAULT_LANGUAGE = "eng";
export const BUNDLED_LANGUAGES: readonly string[] = ["eng"];
