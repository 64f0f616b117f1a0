// A stand-in for the shell, for openPage's `init` (it runs inside the page, so it uses
// nothing from outside itself): records commands in window.__calls, answers the file
// dialog with two videos, and lets the test send backend events with
// window.__emit(name, payload). There is no local server: its address never comes.
export function fakeShell() {
  const w = window as unknown as Record<string, unknown>;
  const handlers: Record<string, ((p: unknown, m: unknown) => void)[]> = {};
  const calls: [string, unknown][] = [];
  w.__calls = calls;
  // "?config=<id>" selects a configuration before the page starts.
  const config = new URLSearchParams(location.search).get("config");
  if (config) localStorage.setItem("selectedConfigId", JSON.stringify(config));
  w.__emit = (event: string, payload: unknown) => (handlers[event] ?? []).forEach((h) => h(payload, { event, target: null }));
  w.__ZELVANE__ = {
    label: "main",
    invoke: async (name: string, args: unknown) => {
      calls.push([name, args]);
      if (name === "shell.cli.matches") return {};
      // No local server here: the player waits for its address instead of failing to play.
      if (name === "get_port" || name === "get_access_token") return new Promise(() => {});
      if (name === "shell.dialog.open") return ["/videos/first match.mp4", "", "/videos/second.mkv"];
      if (name === "shell.fs.exists") return true;
      return null;
    },
    listen: (event: string, h: (p: unknown, m: unknown) => void) => ((handlers[event] ??= []).push(h), 1),
    unlisten: () => {},
    ready: () => {},
  };
}
