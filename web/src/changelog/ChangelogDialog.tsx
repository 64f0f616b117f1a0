import type { AppServices } from "../app/services";
import { renderMarkdown } from "./markdown";

// The notes as sanitised HTML and a "Close" button that has the focus.
export function ChangelogView(props: { markdown: string; close: () => void }) {
  return (
    <>
      {/* eslint-disable-next-line solid/no-innerhtml -- renderMarkdown sanitises the HTML (DOMPurify) */}
      <div class="dialog-body changelog" innerHTML={renderMarkdown(props.markdown)} />
      <div class="dialog-actions">
        <button type="button" class="primary" autofocus ref={(b) => queueMicrotask(() => b.focus())} onClick={() => props.close()}>
          Close
        </button>
      </div>
    </>
  );
}

// Settles when the dialog has closed, by its button or by being dismissed.
export async function openChangelog({ dialogs }: AppServices, markdown: string): Promise<void> {
  await dialogs.custom<void>((close) => <ChangelogView markdown={markdown} close={close} />, { class: "changelog-dialog" });
}
