// The notice that stands in for features still being built (the preview of classifier
// triggers, the stats graph), with a link to vote for the feature and its vote count.
import { createResource } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { logger } from "../log";
import { relayFetch } from "../player/urls";
import { WEBSITE } from "../version";

const log = logger("editor");

export type Feature = "tensorflow" | "stats-graph";

// The public request page of each feature, where one exists. Without one the link goes to
// the website and no count is fetched.
export const FEATURE_PAGES: Record<Feature, string | undefined> = {
  tensorflow: undefined,
  "stats-graph": undefined,
};

// The vote count on a feature page: the text of its first ".postVotes span".
export function voteCountIn(html: string): string | undefined {
  const doc = new DOMParser().parseFromString(html, "text/html");
  return doc.querySelector(".postVotes span")?.textContent?.trim() || undefined;
}

async function fetchVotes(url: string): Promise<string | undefined> {
  try {
    const response = await relayFetch(url);
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
    return voteCountIn(await response.text());
  } catch (err) {
    log.warn(`vote count of ${url}:`, errorText(err));
    return undefined;
  }
}

export function FeatureVote(props: { feature: Feature; pages?: Record<Feature, string | undefined> }) {
  const app = useApp();
  const page = () => (props.pages ?? FEATURE_PAGES)[props.feature];
  // Nothing is fetched for a feature without a page.
  const [votes] = createResource(page, fetchVotes);
  const target = () => page() ?? WEBSITE;
  const open = (e: MouseEvent) => {
    e.preventDefault();
    const url = target();
    const opened = app.bridge.insideShell()
      ? app.bridge.invoke("shell.opener.open", { target: url })
      : Promise.resolve(void window.open(url, "_blank", "noopener"));
    opened.catch((err: unknown) => log.error(errorText(err)));
  };
  return (
    <div class="feature-vote" data-feature={props.feature}>
      <h3>🚧 In development...</h3>
      <p>
        <a href={target()} onClick={open}>
          Vote to prioritize this feature
        </a>
        <span class="vote-count" title="Votes">
          {votes() ?? "1"}
        </span>
      </p>
    </div>
  );
}
