// Usage reporting. Nothing is recorded or sent unless a reporter is given; none is by
// default, and the page loads no remote reporting code.
export type UsageReporter = (event: string, properties?: Record<string, unknown>) => void;

export interface Usage {
  record(event: string, properties?: Record<string, unknown>): void;
}

export function createUsage(reporter?: UsageReporter): Usage {
  return {
    record: (event, properties) => reporter?.(event, properties),
  };
}

// Effect module: records the opening of the app.
export function analytics(app: { usage: Usage }): void {
  app.usage.record("Opened the app");
}
