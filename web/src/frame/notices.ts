// Transient success and error notices, shown for five seconds each.
import toast from "solid-toast";

export const NOTICE_MS = 5000;

export interface Notices {
  success(text: string): void;
  error(text: string): void;
}

// What shows a notice: the toast host's functions.
export type NoticeHost = Pick<typeof toast, "success" | "error">;

export function createNotices(host: NoticeHost = toast): Notices {
  return {
    success: (text) => void host.success(text, { duration: NOTICE_MS }),
    error: (text) => void host.error(text, { duration: NOTICE_MS }),
  };
}
