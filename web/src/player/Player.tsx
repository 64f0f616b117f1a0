// The player box: the video element in a box of the media's aspect ratio, and the panel
// drawn over it (welcome, missing file, transcoding required).
import { Match, Switch, type JSX } from "solid-js";
import { useApp } from "../app/context";
import { errorText } from "../errors";
import { logger } from "../log";
import { elementHidden, overlayFor } from "./player";
import { openTranscodingDialog } from "./TranscodingControl";
import "./player.css";

const log = logger("player");

// The community chat, opened in the user's own browser.
export const COMMUNITY_CHAT_URL = "https://zelvane.app/discord";

function Welcome(props: { shell: boolean; openLink(url: string): Promise<unknown> }) {
  return (
    <div class="player-panel welcome">
      <ol>
        <li>
          <span>
            <b>{props.shell ? "Import" : "Record"}</b> gameplay videos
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
            props.openLink(COMMUNITY_CHAT_URL).catch((err: unknown) => log.error(errorText(err)));
          }}
        >
          Ask on Discord
        </a>
        .
      </p>
    </div>
  );
}

// `children` is drawn over the element while it shows the selection (the crop rectangles).
export function PlayerView(props: { children?: JSX.Element }) {
  const app = useApp();
  const { player, effects } = app.player;
  const selected = effects.selected;
  const state = () => {
    const s = selected();
    return s ? app.sources.states[s.id] : undefined;
  };
  const overlay = () => overlayFor(selected(), state());
  const path = () => {
    const s = selected();
    return s?.type === "file" ? s.path : "";
  };
  const remove = () => {
    const s = selected();
    if (s) app.sources.remove(s.id).catch((err: unknown) => log.error(errorText(err)));
  };
  // Outside the shell the link opens in a new browser tab.
  const openLink = (url: string) =>
    app.bridge.insideShell()
      ? app.bridge.invoke("shell.opener.open", { target: url })
      : Promise.resolve(void window.open(url, "_blank", "noopener"));

  return (
    <div class="player" data-overlay={overlay()}>
      <div class="player-box" style={{ "--ratio": String(player.aspectRatio()) }}>
        <video
          ref={(v) => player.mount(v)}
          crossOrigin="anonymous"
          autoplay
          muted
          playsinline
          classList={{ hidden: elementHidden(selected(), state()) }}
        />
        <Switch>
          <Match when={overlay() === "crops"}>{props.children}</Match>
          <Match when={overlay() === "welcome"}>
            <Welcome shell={app.bridge.insideShell()} openLink={openLink} />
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
              <button type="button" class="primary" onClick={() => openTranscodingDialog(app.dialogs, app.player.transcoding)}>
                Realtime Transcoding
              </button>
            </div>
          </Match>
        </Switch>
      </div>
    </div>
  );
}
