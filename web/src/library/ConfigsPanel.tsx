import { createMemo, createSignal, Show } from "solid-js";
import { useApp } from "../app/context";
import type { AppServices } from "../app/services";
import { errorText } from "../errors";
import { Icon } from "../frame/icons";
import { importedNotice, normaliseId } from "./library";
import { ConfigPicker } from "./Picker";
import { FindClipsButton } from "../run/StatusLine";

// The "Name" and "ID" fields shared by the create-config and add-trigger dialogs.
function NameIdForm(props: {
  title: string;
  submitLabel: string;
  taken: (id: string) => boolean;
  close: (value?: { id: string; name: string }) => void;
}) {
  const [name, setName] = createSignal("");
  const [id, setId] = createSignal("");
  const taken = createMemo(() => props.taken(id()));
  return (
    <div class="name-id-form">
      <h2>{props.title}</h2>
      <label class="field">
        <span>Name</span>
        <input type="text" name="name" placeholder="Human readable name" value={name()} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label class="field">
        <span>ID</span>
        <input
          type="text"
          name="id"
          class="mono"
          placeholder="unique-id-with-dashes"
          value={id()}
          onInput={(e) => {
            const normalised = normaliseId(e.currentTarget.value);
            e.currentTarget.value = normalised;
            setId(normalised);
          }}
        />
        <Show when={taken()}>
          <small class="field-error">ID already taken</small>
        </Show>
      </label>
      <div class="dialog-actions">
        <button type="button" onClick={() => props.close()}>
          Cancel
        </button>
        <button type="button" class="primary" disabled={!name() || !id() || taken()} onClick={() => props.close({ id: id(), name: name() })}>
          {props.submitLabel}
        </button>
      </div>
    </div>
  );
}

export async function openCreateConfig({ dialogs, lists, library, notices }: AppServices): Promise<void> {
  const configs = lists.configs;
  const answer = await dialogs.custom<{ id: string; name: string }>((close) => (
    <NameIdForm title="Create new config" submitLabel="Create" taken={(id) => configs.items.some((c) => c.id === id)} close={close} />
  ));
  if (!answer) return;
  try {
    await library.createConfig(answer.id, answer.name);
    notices.success(`Created ${answer.id}`);
  } catch (err) {
    notices.error(errorText(err));
  }
}

export async function openAddTrigger({ dialogs, settings, library, notices }: AppServices): Promise<void> {
  try {
    if (settings.get("selectedConfigId") === undefined) throw new Error("No config selected");
    const answer = await dialogs.custom<{ id: string; name: string }>((close) => (
      <NameIdForm
        title="Add custom trigger"
        submitLabel="Add"
        taken={(id) => (library.loadedConfig()?.triggers ?? []).some((t) => t.id === id)}
        close={close}
      />
    ));
    if (answer) await library.addTrigger(answer.id, answer.name);
  } catch (err) {
    notices.error(errorText(err));
  }
}

export async function confirmDeleteConfig({ dialogs, library, notices }: AppServices, id: string): Promise<void> {
  const ok = await dialogs.confirm({ title: "Delete config", children: `Are you sure you want to delete "${id}"?`, confirmLabel: "Delete" });
  if (!ok) return;
  try {
    await library.deleteConfig(id);
    notices.success(`Deleted ${id}`);
  } catch (err) {
    notices.error(errorText(err));
  }
}

// Lets the user keep a configuration as "<id>.json": inside the window through the
// shell's save dialog (a download there would land silently in a default folder), in a
// browser as a download.
export async function exportConfig({ bridge, library, notices }: AppServices, id: string): Promise<void> {
  try {
    const text = await library.exportConfigText(id);
    if (bridge.insideShell()) {
      const path = await bridge.invoke("shell.dialog.save", { defaultPath: `${id}.json`, filters: [{ name: "JSON files", extensions: ["json"] }] });
      if (path) await bridge.invoke("shell.fs.writeTextFile", { path, contents: text });
      return;
    }
    const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = `${id}.json`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  } catch (err) {
    notices.error(errorText(err));
  }
}

interface PickerWindow {
  showOpenFilePicker?: (options: object) => Promise<{ getFile(): Promise<File> }[]>;
}

// Files the user picks: the platform's open-file picker where there is one, else a file input.
async function pickJsonFiles(): Promise<(() => Promise<string>)[]> {
  const w = window as PickerWindow;
  if (w.showOpenFilePicker) {
    try {
      const handles = await w.showOpenFilePicker({
        multiple: true,
        types: [{ description: "JSON files", accept: { "application/json": [".json"] } }],
      });
      return handles.map((h) => async () => (await h.getFile()).text());
    } catch (err) {
      if (err instanceof DOMException && err.name === "AbortError") return [];
      throw err;
    }
  }
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.multiple = true;
    input.accept = "application/json,.json";
    input.onchange = () => resolve([...(input.files ?? [])].map((f) => () => f.text()));
    input.click();
  });
}

// Imports configuration texts, reporting every failure and the number imported.
export async function importTexts({ library, notices }: AppServices, readers: (() => Promise<string>)[]): Promise<void> {
  const texts: string[] = [];
  for (const read of readers) {
    try {
      texts.push(await read());
    } catch (err) {
      notices.error(errorText(err));
    }
  }
  const { imported, failures } = await library.importConfigs(texts);
  for (const f of failures) notices.error(f);
  if (imported.length > 0) notices.success(importedNotice(imported.length));
}

export async function openImport(app: AppServices): Promise<void> {
  try {
    await importTexts(app, await pickJsonFiles());
  } catch (err) {
    app.notices.error(errorText(err));
  }
}

// The selected configuration's own choice of the robust reading (native engine).
function RobustReadingChoice(props: { app: AppServices; id: string; value: boolean | undefined }) {
  const choice = () => (props.value === undefined ? "setting" : props.value ? "on" : "off");
  return (
    <label class="field robust-reading-choice">
      <span>Robust reading for this config</span>
      <select
        value={choice()}
        onChange={(e) => {
          const value = e.currentTarget.value;
          const next = value === "on" ? true : value === "off" ? false : undefined;
          const notices = props.app.notices;
          props.app.library.setRobustReading(props.id, next).catch((err: unknown) => notices.error(errorText(err)));
        }}
      >
        <option value="setting">As in Settings ({props.app.settings.get("robustReading") ? "on" : "off"})</option>
        <option value="on">On</option>
        <option value="off">Off</option>
      </select>
    </label>
  );
}

export function ConfigsPanel() {
  const app = useApp();
  const configs = app.lists.configs;
  const selectedId = () => app.settings.get("selectedConfigId");
  const selected = () => configs.items.find((c) => c.id === selectedId());
  return (
    <section class="panel configs-panel">
      <header>
        <h2>Configs</h2>
        <div class="tools">
          <button type="button" class="icon-button" title="Create new config" aria-label="Create new config" onClick={() => openCreateConfig(app)}>
            <Icon name="plus" />
          </button>
          <button type="button" class="icon-button" title="Import config JSON" aria-label="Import config JSON" onClick={() => openImport(app)}>
            <Icon name="import" />
          </button>
          <Show when={selected()}>
            <button type="button" class="icon-button" title="Export config JSON" aria-label="Export config JSON" onClick={() => exportConfig(app, selected()!.id)}>
              <Icon name="export" />
            </button>
            <button type="button" class="icon-button" title="Delete config" aria-label="Delete config" onClick={() => confirmDeleteConfig(app, selected()!.id)}>
              <Icon name="trash" />
            </button>
          </Show>
        </div>
      </header>
      <ConfigPicker configs={configs.items} />
      <Show when={selected()}>
        <RobustReadingChoice app={app} id={selected()!.id} value={selected()!.robustReading} />
      </Show>
      <FindClipsButton />
    </section>
  );
}
