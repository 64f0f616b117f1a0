// Release notes on start (`onChangelog`): the notes of the running version are shown once
// per update, always or never, as the user chose; "lastChangelogShown" is written when
// the dialog has closed.
import { onMount } from "solid-js";
import type { AppServices } from "../app/services";
import { errorText } from "../errors";
import { logger, type Logger } from "../log";
import type { Settings, SettingsStore } from "../storage/settings";
import { VERSION } from "../version";
import { openChangelog } from "./ChangelogDialog";
import { loadNotes } from "./notes";

export function shouldShowChangelog(
  preference: Settings["changelogPreference"],
  lastShown: string,
  version: string,
): boolean {
  return preference === "always" || (preference === "once" && lastShown !== version);
}

export interface ChangelogDeps {
  version: string;
  settings: Pick<SettingsStore, "get" | "set">;
  load: (version: string) => Promise<string | undefined>;
  // Opens the dialog; settles when it has closed.
  show: (markdown: string) => Promise<void>;
  log: Logger;
  // A session driven by automation (WebDriver, page tests): it has no reader, and a modal
  // dialog on its first start would stand in the way of what it drives. It sees the
  // notes only when the preference is "always".
  automated?: boolean;
}

export type ChangelogOutcome = "shown" | "skipped" | "missing" | "failed";

export async function runChangelog(deps: ChangelogDeps): Promise<ChangelogOutcome> {
  const { version, settings, log } = deps;
  const preference = settings.get("changelogPreference");
  if (!shouldShowChangelog(preference, settings.get("lastChangelogShown"), version)) return "skipped";
  if (deps.automated && preference !== "always") return "skipped";
  let markdown: string | undefined;
  try {
    markdown = await deps.load(version);
  } catch (err) {
    log.error(`could not load the changelog for version ${version}: ${errorText(err)}`);
    return "failed";
  }
  if (markdown === undefined) {
    log.warn(`No changelog found for version ${version}`);
    return "missing";
  }
  log.info(`Displaying changelog for version ${version}`);
  await deps.show(markdown);
  settings.set("lastChangelogShown", version);
  return "shown";
}

export function onChangelog(app: AppServices): void {
  onMount(() => {
    void runChangelog({
      version: VERSION,
      settings: app.settings,
      load: loadNotes,
      show: (markdown) => openChangelog(app, markdown),
      log: logger("changelog"),
      automated: typeof navigator !== "undefined" && navigator.webdriver === true,
    });
  });
}
