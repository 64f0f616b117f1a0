// Transient success and error notices, shown for five seconds each.
import toast from "solid-toast";

export const NOTICE_MS = 5000;

export const notices = {
  success: (text: string) => void toast.success(text, { duration: NOTICE_MS }),
  error: (text: string) => void toast.error(text, { duration: NOTICE_MS }),
};

export const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
