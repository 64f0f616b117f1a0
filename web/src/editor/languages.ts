// The recognition languages the "Language" picker offers: every language the Tesseract
// project publishes data for (the language-data host's "4.00" folder, which native jobs
// download from on demand), plus any other data installed on this machine (a language
// trained by the user shows under its code). Each with its English name and a flag.
export interface Language {
  // The recogniser's language data code ("eng", "chi_sim").
  code: string;
  // English name.
  name: string;
  flag: string;
}

// Code → [English name, flag]. A flag stands for a country where the language is written
// (a globe where none fits: constructed, historical and liturgical languages).
export const PUBLISHED: Readonly<Record<string, readonly [name: string, flag: string]>> = {
  afr: ["Afrikaans", "🇿🇦"],
  amh: ["Amharic", "🇪🇹"],
  ara: ["Arabic", "🇸🇦"],
  asm: ["Assamese", "🇮🇳"],
  aze: ["Azerbaijani", "🇦🇿"],
  aze_cyrl: ["Azerbaijani (Cyrillic)", "🇦🇿"],
  bel: ["Belarusian", "🇧🇾"],
  ben: ["Bengali", "🇧🇩"],
  bod: ["Tibetan", "🇨🇳"],
  bos: ["Bosnian", "🇧🇦"],
  bre: ["Breton", "🇫🇷"],
  bul: ["Bulgarian", "🇧🇬"],
  cat: ["Catalan", "🇪🇸"],
  ceb: ["Cebuano", "🇵🇭"],
  ces: ["Czech", "🇨🇿"],
  chi_sim: ["Chinese (Simplified)", "🇨🇳"],
  chi_sim_vert: ["Chinese (Simplified, vertical)", "🇨🇳"],
  chi_tra: ["Chinese (Traditional)", "🇹🇼"],
  chi_tra_vert: ["Chinese (Traditional, vertical)", "🇹🇼"],
  chr: ["Cherokee", "🇺🇸"],
  cos: ["Corsican", "🇫🇷"],
  cym: ["Welsh", "🏴󠁧󠁢󠁷󠁬󠁳󠁿"],
  dan: ["Danish", "🇩🇰"],
  dan_frak: ["Danish (Fraktur)", "🇩🇰"],
  deu: ["German", "🇩🇪"],
  deu_frak: ["German (Fraktur)", "🇩🇪"],
  div: ["Dhivehi", "🇲🇻"],
  dzo: ["Dzongkha", "🇧🇹"],
  ell: ["Greek", "🇬🇷"],
  eng: ["English", "🇬🇧"],
  enm: ["Middle English", "🇬🇧"],
  epo: ["Esperanto", "🌐"],
  est: ["Estonian", "🇪🇪"],
  eus: ["Basque", "🇪🇸"],
  fao: ["Faroese", "🇫🇴"],
  fas: ["Persian", "🇮🇷"],
  fil: ["Filipino", "🇵🇭"],
  fin: ["Finnish", "🇫🇮"],
  fra: ["French", "🇫🇷"],
  frk: ["Frankish (German Fraktur)", "🇩🇪"],
  frm: ["Middle French", "🇫🇷"],
  fry: ["Western Frisian", "🇳🇱"],
  gla: ["Scottish Gaelic", "🏴󠁧󠁢󠁳󠁣󠁴󠁿"],
  gle: ["Irish", "🇮🇪"],
  glg: ["Galician", "🇪🇸"],
  grc: ["Ancient Greek", "🇬🇷"],
  guj: ["Gujarati", "🇮🇳"],
  hat: ["Haitian Creole", "🇭🇹"],
  heb: ["Hebrew", "🇮🇱"],
  hin: ["Hindi", "🇮🇳"],
  hrv: ["Croatian", "🇭🇷"],
  hun: ["Hungarian", "🇭🇺"],
  hye: ["Armenian", "🇦🇲"],
  iku: ["Inuktitut", "🇨🇦"],
  ind: ["Indonesian", "🇮🇩"],
  isl: ["Icelandic", "🇮🇸"],
  ita: ["Italian", "🇮🇹"],
  ita_old: ["Italian (Old)", "🇮🇹"],
  jav: ["Javanese", "🇮🇩"],
  jpn: ["Japanese", "🇯🇵"],
  jpn_vert: ["Japanese (vertical)", "🇯🇵"],
  kan: ["Kannada", "🇮🇳"],
  kat: ["Georgian", "🇬🇪"],
  kat_old: ["Georgian (Old)", "🇬🇪"],
  kaz: ["Kazakh", "🇰🇿"],
  khm: ["Khmer", "🇰🇭"],
  kir: ["Kyrgyz", "🇰🇬"],
  kmr: ["Kurmanji (Kurdish)", "🇹🇷"],
  kor: ["Korean", "🇰🇷"],
  kor_vert: ["Korean (vertical)", "🇰🇷"],
  lao: ["Lao", "🇱🇦"],
  lat: ["Latin", "🇻🇦"],
  lav: ["Latvian", "🇱🇻"],
  lit: ["Lithuanian", "🇱🇹"],
  ltz: ["Luxembourgish", "🇱🇺"],
  mal: ["Malayalam", "🇮🇳"],
  mar: ["Marathi", "🇮🇳"],
  mkd: ["Macedonian", "🇲🇰"],
  mlt: ["Maltese", "🇲🇹"],
  mon: ["Mongolian", "🇲🇳"],
  mri: ["Maori", "🇳🇿"],
  msa: ["Malay", "🇲🇾"],
  mya: ["Burmese", "🇲🇲"],
  nep: ["Nepali", "🇳🇵"],
  nld: ["Dutch", "🇳🇱"],
  nor: ["Norwegian", "🇳🇴"],
  oci: ["Occitan", "🇫🇷"],
  ori: ["Odia", "🇮🇳"],
  pan: ["Punjabi", "🇮🇳"],
  pol: ["Polish", "🇵🇱"],
  por: ["Portuguese", "🇵🇹"],
  pus: ["Pashto", "🇦🇫"],
  que: ["Quechua", "🇵🇪"],
  ron: ["Romanian", "🇷🇴"],
  rus: ["Russian", "🇷🇺"],
  san: ["Sanskrit", "🇮🇳"],
  sin: ["Sinhala", "🇱🇰"],
  slk: ["Slovak", "🇸🇰"],
  slk_frak: ["Slovak (Fraktur)", "🇸🇰"],
  slv: ["Slovenian", "🇸🇮"],
  snd: ["Sindhi", "🇵🇰"],
  spa: ["Spanish", "🇪🇸"],
  spa_old: ["Spanish (Old)", "🇪🇸"],
  sqi: ["Albanian", "🇦🇱"],
  srp: ["Serbian", "🇷🇸"],
  srp_latn: ["Serbian (Latin)", "🇷🇸"],
  sun: ["Sundanese", "🇮🇩"],
  swa: ["Swahili", "🇰🇪"],
  swe: ["Swedish", "🇸🇪"],
  syr: ["Syriac", "🇸🇾"],
  tam: ["Tamil", "🇮🇳"],
  tat: ["Tatar", "🇷🇺"],
  tel: ["Telugu", "🇮🇳"],
  tgk: ["Tajik", "🇹🇯"],
  tgl: ["Tagalog", "🇵🇭"],
  tha: ["Thai", "🇹🇭"],
  tir: ["Tigrinya", "🇪🇷"],
  ton: ["Tongan", "🇹🇴"],
  tur: ["Turkish", "🇹🇷"],
  uig: ["Uyghur", "🇨🇳"],
  ukr: ["Ukrainian", "🇺🇦"],
  urd: ["Urdu", "🇵🇰"],
  uzb: ["Uzbek", "🇺🇿"],
  uzb_cyrl: ["Uzbek (Cyrillic)", "🇺🇿"],
  vie: ["Vietnamese", "🇻🇳"],
  yid: ["Yiddish", "🌐"],
  yor: ["Yoruba", "🇳🇬"],
};

// Data files that are not recognition languages (page orientation, equations).
const NOT_LANGUAGES: ReadonlySet<string> = new Set(["osd", "equ"]);

export function languageOf(code: string): Language {
  const [name, flag] = PUBLISHED[code] ?? [code, "🏳️"];
  return { code, name, flag };
}

// The published languages and the installed ones, by English name.
export function offeredLanguages(installed: Iterable<string> = []): Language[] {
  const codes = new Set(Object.keys(PUBLISHED));
  for (const code of installed) if (!NOT_LANGUAGES.has(code)) codes.add(code);
  return [...codes].map(languageOf).sort((a, b) => a.name.localeCompare(b.name));
}

// The languages whose name (or code) contains the query, case-insensitively.
export function searchLanguages(languages: readonly Language[], query: string): Language[] {
  const q = query.trim().toLowerCase();
  return q ? languages.filter((l) => l.name.toLowerCase().includes(q) || l.code.includes(q)) : [...languages];
}
