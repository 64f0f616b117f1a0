// The text of a failure, whatever was thrown or rejected: an Error's message, a string as
// it is, the `message` of an error-like object, otherwise the value as text.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  if (err && typeof err === "object" && "message" in err) return String(err.message);
  return String(err);
}
