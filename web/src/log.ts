// Page console lines under a bracketed, coloured area prefix ("[cli] ...").
const COLOURS = ["#e06c75", "#98c379", "#e5c07b", "#61afef", "#c678dd", "#56b6c2", "#d19a66"];

function colourOf(area: string): string {
  let h = 0;
  for (const ch of area) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  return COLOURS[h % COLOURS.length]!;
}

export interface Logger {
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
  // A success line: the message followed by " ✔️".
  success(message: string): void;
}

export function logger(area: string): Logger {
  const prefix = [`%c[${area}]`, `color: ${colourOf(area)}; font-weight: bold`];
  return {
    info: (...args) => console.log(...prefix, ...args),
    warn: (...args) => console.warn(...prefix, ...args),
    error: (...args) => console.error(...prefix, ...args),
    success: (message) => console.log(...prefix, `${message} ✔️`),
  };
}
