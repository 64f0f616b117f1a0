// The recognition languages the "Language" picker offers: those whose language data is
// bundled with the page (the trigger worker's list). The names and flags below cover the
// recogniser's common languages; another code shows as itself.
import { BUNDLED_LANGUAGES } from "../trigger/languages";

export interface Language {
  // The recogniser's language data code ("eng", "chi_sim").
  code: string;
  // English name.
  name: string;
  flag: string;
}

const KNOWN: Record<string, [name: string, flag: string]> = {
  ara: ["Arabic", "🇸🇦"],
  bul: ["Bulgarian", "🇧🇬"],
  ces: ["Czech", "🇨🇿"],
  chi_sim: ["Chinese (Simplified)", "🇨🇳"],
  chi_tra: ["Chinese (Traditional)", "🇹🇼"],
  dan: ["Danish", "🇩🇰"],
  deu: ["German", "🇩🇪"],
  ell: ["Greek", "🇬🇷"],
  eng: ["English", "🇬🇧"],
  est: ["Estonian", "🇪🇪"],
  fin: ["Finnish", "🇫🇮"],
  fra: ["French", "🇫🇷"],
  heb: ["Hebrew", "🇮🇱"],
  hin: ["Hindi", "🇮🇳"],
  hrv: ["Croatian", "🇭🇷"],
  hun: ["Hungarian", "🇭🇺"],
  ind: ["Indonesian", "🇮🇩"],
  ita: ["Italian", "🇮🇹"],
  jpn: ["Japanese", "🇯🇵"],
  kor: ["Korean", "🇰🇷"],
  lav: ["Latvian", "🇱🇻"],
  lit: ["Lithuanian", "🇱🇹"],
  nld: ["Dutch", "🇳🇱"],
  nor: ["Norwegian", "🇳🇴"],
  pol: ["Polish", "🇵🇱"],
  por: ["Portuguese", "🇵🇹"],
  ron: ["Romanian", "🇷🇴"],
  rus: ["Russian", "🇷🇺"],
  slk: ["Slovak", "🇸🇰"],
  slv: ["Slovenian", "🇸🇮"],
  spa: ["Spanish", "🇪🇸"],
  srp: ["Serbian", "🇷🇸"],
  swe: ["Swedish", "🇸🇪"],
  tha: ["Thai", "🇹🇭"],
  tur: ["Turkish", "🇹🇷"],
  ukr: ["Ukrainian", "🇺🇦"],
  vie: ["Vietnamese", "🇻🇳"],
};

export function languageOf(code: string): Language {
  const [name, flag] = KNOWN[code] ?? [code, "🏳️"];
  return { code, name, flag };
}

export function offeredLanguages(codes: readonly string[] = BUNDLED_LANGUAGES): Language[] {
  return codes.map(languageOf).sort((a, b) => a.name.localeCompare(b.name));
}

// The languages whose name (or code) contains the query, case-insensitively.
export function searchLanguages(languages: readonly Language[], query: string): Language[] {
  const q = query.trim().toLowerCase();
  return q ? languages.filter((l) => l.name.toLowerCase().includes(q) || l.code.includes(q)) : [...languages];
}
