// The page's services for one test: a database of its own, an in-memory settings store,
// and notices collected instead of shown.
import { vi } from "vitest";
import { createAppServices, type AppEnvironment, type AppServices } from "../../src/app/services";
import { ZelvaneDb } from "../../src/storage/db";
import { newId } from "../../src/storage/ids";
import { MemoryStorage } from "./memory-storage";

export interface TestServices extends AppServices {
  storage: MemoryStorage;
  // Notices shown, as "success: text" / "error: text".
  shownNotices: string[];
}

export function testServices(env: Partial<AppEnvironment> = {}): TestServices {
  const storage = new MemoryStorage();
  const shownNotices: string[] = [];
  const noticeHost = {
    success: vi.fn((text: unknown) => (shownNotices.push(`success: ${text}`), "")),
    error: vi.fn((text: unknown) => (shownNotices.push(`error: ${text}`), "")),
  } as unknown as AppEnvironment["noticeHost"];
  const app = createAppServices({ db: new ZelvaneDb(`test-${newId()}`), storage, noticeHost, ...env });
  return { ...app, storage, shownNotices };
}
