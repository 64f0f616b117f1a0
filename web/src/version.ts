// The version is written once, in package.json, and must match the native build's
// (CMakeLists.txt's project version; version.test.ts checks that). Only this field of
// package.json reaches the bundle.
import { version } from "../package.json";

export const PRODUCT = "Zelvane";
export const VERSION: string = version;
// Where the desktop program and the feedback pages live.
export const WEBSITE = "https://zelvane.app";
export const FEEDBACK_SETTINGS_URL = "https://zelvane.app/feedback/settings";
export const FEEDBACK_BUGS_URL = "https://zelvane.app/feedback/bugs";
