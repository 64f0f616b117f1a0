// The player box: the video element in a box of the media's aspect ratio, and the panel
// drawn over it (welcome, missing file, transcoding required).
import { Match, Switch, type Accessor } from "solid-js";
import { insideShell } from "../bridge";
import { logger } from "../log";
import type { Source, SourceState } from "../storage/types";
import { elementHidden, overlayFor, type Player } from "./player";
import "./player.css";

const log = logger("player");

// The community chat, opened in the user's own browser.
export const COMMUNITY_CHAT_URL = "https://zelvane.app/discord";

export interface PlayerViewProps {
  player: Player;
  selected: Accessor<Source | undefined>;
  sourceStates: Readonly<Record<string, SourceState>>;
  removeSource(id: string): Promise<void>;
  openTranscodingDialog(): void;
  openLink(url: string): Promise<void>;
}

function Welcome(props: { openLink(url: string): Promise<void> }) {
  return (
    <div class="player-panel welcome">
      <ol>
        <li>
          <span>
            <b>{insideShell() ? "Import" : "Record"}</b> gameplay videos
          </span>
        </li>
        <li>
          <span>Choose game config</span>
        </li>
        <li>
          <span>Detect clips automatically</span>
        </li>
        <li>
          <span>Save and export</span>
        </li>
      </ol>
      <p class="help">
        Need help?{" "}
        <a
          href={COMMUNITY_CHAT_URL}
          onClick={(e) => {
            // Never navigate the window: the link opens in the user's browser.
            e.preventDefault();
            props.openLink(COMMUNITY_CHAT_URL).catch((err: unknown) => log.error(err instanceof Error ? err.message : err));
          }}
        >
          Ask on Discord
        </a>
        .
      </p>
    </div>
  );
}

export function PlayerView(props: PlayerViewProps) {
  const state = () => {
    const s = props.selected();
    return s ? props.sourceStates[s.id] : undefined;
  };
  const overlay = () => overlayFor(props.selected(), state());
  const path = () => {
    const s = props.selected();
    return s?.type === "file" ? s.path : "";
  };
  const remove = () => {
    const s = props.selected();
    if (s) props.removeSource(s.id).catch((err: unknown) => log.error(err instanceof Error ? err.message : err));
  };

  return (
    <div class="player" data-overlay={overlay()}>
      <div class="player-box" style={{ "--ratio": String(props.player.aspectRatio()) }}>
        <video
          ref={(v) => props.player.mount(v)}
          crossOrigin="anonymous"
          autoplay
          muted
          playsinline
          classList={{ hidden: elementHidden(props.selected(), state()) }}
        />
        <Switch>
          <Match when={overlay() === "welcome"}>
            <Welcome openLink={props.openLink} />
          </Match>
          <Match when={overlay() === "missing"}>
            <div class="player-panel problem" role="alert">
              <h2>File not found 😭</h2>
              <p class="path mono">{path()}</p>
              <p>Did you delete, move, or rename the file on disk?</p>
              <button type="button" class="danger" onClick={remove}>
                Remove Video
              </button>
            </div>
          </Match>
          <Match when={overlay() === "incompatible"}>
            <div class="player-panel problem" role="alert">
              <h2>Transcoding required</h2>
              <p class="path mono">{path()}</p>
              <p>Playback is not supported natively for this video format.</p>
              <p>
                Turn on <b>Realtime Transcoding</b> to attempt to fix this.
              </p>
              <button type="button" class="primary" onClick={() => props.openTranscodingDialog()}>
                Realtime Transcoding
              </button>
            </div>
          </Match>
        </Switch>
      </div>
    </div>
  );
}
