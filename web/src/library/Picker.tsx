// Searchable single choice over all configurations of the library.
import { createMemo, createSignal, For, Show } from "solid-js";
import { useApp } from "../app/context";
import type { StoredConfig } from "../storage/types";

export const triggerCount = (n: number) => `${n} ${n === 1 ? "trigger" : "triggers"}`;

export function ConfigPicker(props: { configs: readonly StoredConfig[] }) {
  const { settings } = useApp();
  const [open, setOpen] = createSignal(false);
  const [query, setQuery] = createSignal("");
  const [upwards, setUpwards] = createSignal(false);
  let input: HTMLInputElement | undefined;

  const selected = createMemo(() => props.configs.find((c) => c.id === settings.get("selectedConfigId")));
  const options = createMemo(() => {
    const q = query().trim().toLowerCase();
    return q ? props.configs.filter((c) => c.title.toLowerCase().includes(q)) : props.configs;
  });

  const show = () => {
    if (input) {
      // Open towards the side with more room.
      const box = input.getBoundingClientRect();
      setUpwards(box.top > window.innerHeight - box.bottom);
    }
    setQuery("");
    setOpen(true);
  };
  const choose = (c: StoredConfig) => {
    settings.set("selectedConfigId", c.id);
    setOpen(false);
    input?.blur();
  };

  return (
    <div class="picker" classList={{ open: open(), upwards: upwards() }}>
      <Show when={!open() && selected()?.cover}>
        <img class="cover selected-cover" src={selected()!.cover} alt="" />
      </Show>
      <input
        ref={input}
        role="combobox"
        aria-expanded={open()}
        aria-label="Config"
        placeholder="Select game or config..."
        value={open() ? query() : (selected()?.title ?? "")}
        onFocus={show}
        onInput={(e) => setQuery(e.currentTarget.value)}
        onBlur={() => setTimeout(() => setOpen(false), 150)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && options()[0]) choose(options()[0]!);
          if (e.key === "Escape") input?.blur();
        }}
      />
      <Show when={open()}>
        <ul role="listbox" class="picker-options">
          <For each={options()}>
            {(c) => (
              <li role="option" aria-selected={c.id === selected()?.id} onMouseDown={(e) => (e.preventDefault(), choose(c))}>
                <Show when={c.cover} fallback={<span class="cover" />}>
                  <img class="cover" src={c.cover} alt="" />
                </Show>
                <span class="title">{c.title}</span>
                <span class="count">{triggerCount(c.triggerIds.length)}</span>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </div>
  );
}
