// Usage reporting. Nothing is recorded or sent unless a reporter has been configured;
// none is by default, and the page loads no remote reporting code.
export type UsageReporter = (event: string, properties?: Record<string, unknown>) => void;

let reporter: UsageReporter | undefined;

export function configureUsageReporting(r: UsageReporter | undefined): void {
  reporter = r;
}

export function recordUsage(event: string, properties?: Record<string, unknown>): void {
  reporter?.(event, properties);
}

// Effect module: records the opening of the app.
export function analytics(): void {
  recordUsage("Opened the app");
}
