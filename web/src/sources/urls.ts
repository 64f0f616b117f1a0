// Sorting of addresses typed into "Add from URL".

export const URL_PATTERN = /https?:\/\/(www\.)?[-a-zA-Z0-9@:%._+~#=]{1,256}\.[a-zA-Z0-9()]{1,6}\b([-a-zA-Z0-9()@:%_+.~#?&//=]*)/;

export function isValidUrl(text: string): boolean {
  return text !== "" && URL_PATTERN.test(text);
}

export type UrlKind = { kind: "twitch-stream"; channelName: string } | { kind: "twitch-vod"; vodId: string } | { kind: "internet" };

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// A channel address is the web domain, "/", the channel name and nothing but a query
// or fragment after it; a VOD address has "/videos/" and digits after the domain.
export function classifyUrl(url: string, webDomain: string): UrlKind {
  const domain = escape(webDomain);
  const channel = new RegExp(`${domain}/([a-zA-Z0-9_]+)[^/]*$`).exec(url);
  if (channel) return { kind: "twitch-stream", channelName: channel[1]! };
  const vod = new RegExp(`${domain}/videos/(\\d+)`).exec(url);
  if (vod) return { kind: "twitch-vod", vodId: vod[1]! };
  return { kind: "internet" };
}
