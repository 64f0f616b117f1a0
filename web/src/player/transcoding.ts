// Realtime transcoding of the selected file: the flag that makes the player play a file
// through the local server's live transcoder instead of the file itself.
import type { Accessor } from "solid-js";
import type { FileSource, Source, StoredSource } from "../storage/types";

export interface TranscodingDeps {
  selected: Accessor<Source | undefined>;
  updateSource(id: string, fields: Partial<StoredSource>): Promise<void>;
}

export interface Transcoding {
  // The selected file, when a file is selected (the control shows only then).
  file: Accessor<FileSource | undefined>;
  on: Accessor<boolean>;
  // Sets the selected file's flag; the player switches mode at once.
  set(on: boolean): Promise<void>;
}

export function createTranscoding(deps: TranscodingDeps): Transcoding {
  const file = () => {
    const s = deps.selected();
    return s?.type === "file" ? s : undefined;
  };
  return {
    file,
    on: () => file()?.transcode === true,
    async set(on) {
      const f = file();
      if (f) await deps.updateSource(f.id, { transcode: on });
    },
  };
}
