// Transient success and error notices, shown for five seconds each.
import toast from "solid-toast";
import { displayPath } from "../bridge/paths";

export const NOTICE_MS = 5000;

export interface Notices {
  success(text: string): void;
  error(text: string): void;
}

// What shows a notice: the toast host's functions.
export type NoticeHost = Pick<typeof toast, "success" | "error">;

export function createNotices(host: NoticeHost = toast): Notices {
  return {
    // A text may name a file whose name is no UTF-8 (bridge/paths.ts): shown readably.
    success: (text) => void host.success(displayPath(text), { duration: NOTICE_MS }),
    error: (text) => void host.error(displayPath(text), { duration: NOTICE_MS }),
  };
}
