import SparkMD5 from "spark-md5";

// MD5 (32 lower-case hex digits) of the ids of the non-custom configurations, sorted in
// plain string order and joined without separator.
export function idListDigest(configs: readonly { id: string; custom: boolean }[]): string {
  const ids = configs.filter((c) => !c.custom).map((c) => c.id);
  ids.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return SparkMD5.hash(ids.join(""));
}
