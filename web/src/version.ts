export const PRODUCT = "Zelvane";
export const VERSION = "0.15.9";
// Where the desktop program and the feedback pages live.
export const WEBSITE = "https://zelvane.app";
export const FEEDBACK_SETTINGS_URL = "https://zelvane.app/feedback/settings";
export const FEEDBACK_BUGS_URL = "https://zelvane.app/feedback/bugs";
