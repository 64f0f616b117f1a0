// Source data of the built-in configuration catalogue. `make-catalogue.mjs` turns it into
// one JSON module per configuration under src/configs/, the list, the digest and the covers.
//
// Shorthand: crop [x, y, width, height] in percent (top-left anchored unless "bottom" is
// given), filter [r, g, b, threshold], timing [secondsBefore, secondsAfter] or null.

const pct = { xUnit: "%", yUnit: "%", widthUnit: "%", heightUnit: "%" };

export function crop([x, y, width, height], yAnchor = "top", extra = {}) {
  return { x, y, width, height, ...pct, xAnchor: "left", yAnchor, ...extra };
}

export function threshold([r, g, b, t]) {
  return { type: "threshold", title: "", r, g, b, threshold: t };
}

// Triggers that are switched off, or log their debug images, in the shipped catalogue.
export const DISABLED = new Set([
  "mwii-loading-screen", "mwii-on-kill-invasion", "mwii-double-kill", "mwii-triple-kill", "mwii-on-stick",
  "mwii-on-round-victory", "mwii-scoreboard", "mwii-multi-kill", "wz2-enemydowned", "wz2-teamwiped",
  "wz2-doublekill", "wz2-triplekill", "wz2-quadkill", "wz2-assistedkill", "wz2-teamchatter", "wz2-trigger-fail",
  "warzone-headshot", "warzone-downed", "warzone-team-wipe", "warzone-double-kill", "warzone-triple-kill",
  "warzone-quad-kill", "warzone-multi-kill", "ww3-on-double-kill", "ww3-on-triple-kill", "ww3-on-headshot",
]);
export const DEBUG = new Set([
  "mwii-death", "mwii-multi-kill", "warzone-downed", "warzone-team-wipe", "destiny-2-defeated",
  "destiny-2-victory", "destiny-2-defeat", "elden-ring-you-died", "elden-ring-enemy-felled",
  "elden-ring-great-enemy-felled", "elden-ring-host-died", "elden-ring-lost-grace-discovered", "fortnite-headshot",
]);

const KEY_ORDER = [
  "id", "title", "enabled", "debug", "secondsBefore", "secondsAfter", "matchesRequired", "linkedTo",
  "effects", "cropFunction", "filters", "ai", "parser",
];

function ordered(t) {
  const out = {};
  for (const k of KEY_ORDER) if (t[k] !== undefined) out[k] = t[k];
  return out;
}

function timing(t) {
  return t ? { secondsBefore: t[0], secondsAfter: t[1] } : {};
}

function flags(id) {
  return { enabled: !DISABLED.has(id), debug: DEBUG.has(id) };
}

// A text-recognition trigger with a "regex" parser.
export function ocr(id, title, c, f, regex, t, extra = {}) {
  return ordered({
    id, title, ...flags(id), ...timing(t), ...extra,
    cropFunction: Array.isArray(c) ? crop(c) : c,
    filters: [threshold(f)],
    ai: { type: "ocr" },
    parser: { type: "regex", regex },
  });
}

// A text-recognition trigger that reads a number off the screen.
export function stat(id, title, c, f, parser, t, extra = {}) {
  return ordered({
    id, title, ...flags(id), ...timing(t), ...extra,
    cropFunction: Array.isArray(c) ? crop(c) : c,
    filters: [threshold(f)],
    ai: { type: "ocr" },
    parser: { type: "stat-tracker", ...parser },
  });
}

export function classifier(id, title, c, filters, model, t, extra = {}) {
  return ordered({
    id, title, ...flags(id), ...timing(t), ...extra,
    cropFunction: Array.isArray(c) ? crop(c) : c,
    filters,
    ai: { type: "tensorflow", modelDir: "data\\tensorflow-models\\" + model },
  });
}

const never = { when: "never", value: 0 };

// Configurations whose every trigger is written out in full.
const FULL = [
  {
    id: "valorant", title: "Valorant", cover: "valorant",
    triggers: [
      ocr("valorant-ace", "ace", [46, 16, 8, 8], [255, 255, 255, 18], "A[CG]E", [7.5, 2.5]),
      ocr("valorant-clutch", "clutch", [43, 14.000000000000002, 14, 11.000000000000002], [255, 255, 255, 22], "[CG]LUT[CG]H", [7.5, 2.5]),
      ocr("valorant-flawless", "flawless", [43, 16, 14, 8], [255, 255, 255, 8], "FLAWLESS", [7.5, 2.5]),
      ocr("valorant-headshot", "headshot", [47, 87, 6, 3], [255, 255, 255, 37], "[FHY]EA[DG]SH[OG][TY]", [7.5, 2.5]),
      ocr("valorant-won", "won", [46, 14.000000000000002, 8, 8], [255, 255, 255, 18], "WON", [7.5, 2.5]),
      ocr("valorant-lost", "lost", [45, 14.000000000000002, 10, 8], [255, 255, 255, 18], "[1L][0O]ST", [7.5, 2.5]),
      ocr("valorant-team-ace", "team ace", [40, 21, 20, 8], [255, 255, 255, 8], "TEAM\\s?ACE", [7.5, 2.5]),
      ocr("valorant-thrifty", "thrifty", [40, 21, 21, 8], [255, 255, 255, 5], "THRIFTY", [7.5, 2.5]),
      ocr("valorant-single-kill", "single kill (deathmatch)", [47, 92, 6.000000000000001, 3], [255, 255, 255, 15], "SINGLE", [5, 2.5]),
      ocr("valorant-double-kill", "double kill (deathmatch)", [47, 92, 6.000000000000001, 3], [255, 255, 255, 20], "[DO][DO]UBLE", [5, 2.5]),
      ocr("valorant-triple-kill", "triple kill (deathmatch)", [47, 92, 6.000000000000001, 3], [255, 255, 255, 15], "TRIPLE", [5, 2.5]),
      ocr("valorant-quadrakill", "quadrakill (deathmatch)", [47, 92, 6.000000000000001, 3], [255, 255, 255, 15], "[COQ]UADRA", [5, 2.5]),
      ocr("valorant-pentakill", "pentakill (deathmatch)", [47, 92, 6.000000000000001, 3], [255, 255, 255, 15], "PENTA", [5, 2.5]),
      ocr("valorant-overkill", "overkill (deathmatch)", [47, 92, 6.000000000000001, 3], [255, 255, 255, 15], "[BDO]VER", [5, 2.5]),
    ],
  },
  {
    id: "valorant-tensorflow", title: "Valorant (tensorflow beta)", cover: "valorant",
    triggers: [
      classifier("valorant-tf-kill", "Kill", [44.5, 71, 11.000000000000004, 17.5], [threshold([255, 255, 255, 42])], "valorant-kill", [2.5, 2.5]),
    ],
  },
  {
    id: "apex-legends", title: "Apex Legends", exe: "r5apex.exe", cover: "apex-legends",
    triggers: [
      ocr("apex-kill", "Elimination", [40, 70, 15, 4], [255, 255, 255, 42], "[Ee][L1lIi]{2}[Mm][L1lIi][Nn][Aa][Tt](([L1lIi][oO0][nN])|([eE][dD]))", [5, 3]),
      ocr("apex-knock", "Knock Down", [40, 70, 13, 4], [255, 255, 255, 42], "Knocked Down", [5, 3]),
      ocr("apex-win", "Champion", crop([42.8646, 11.5, 14.4271, 4.3519], "bottom"), [255, 255, 255, 42], "[cC][hH][aA][mM][pP][LliI1][oO0][nN]", [20, 5]),
    ],
  },
  {
    id: "apex-legends-stat-tracker", title: "Apex Legends (Stat Tracker)", exe: "r5apex.exe", cover: "apex-legends",
    triggers: [
      stat("apex-kills", "kills", [86.5, 9, 2, 2.5], [36, 36, 36, 55], { regex: "\\d+", clipCondition: never }, [2.5, 2.5], { matchesRequired: 4 }),
      // The match count of this one sits inside its crop, so the trigger itself needs one match.
      stat("apex-players-remaining", "players remaining", crop([91.5, 5, 1.4999999999999998, 2.5], "top", { matchesRequired: 4 }), [60, 60, 60, 40], { regex: "\\d+", clipCondition: never }, [2.5, 2.5]),
      stat("apex-revives", "revives", [90, 9, 1.4999999999999998, 2.5], [36, 36, 36, 55], { regex: "\\d+", clipCondition: never }, [2.5, 2.5], { matchesRequired: 4 }),
    ],
  },
  {
    id: "apex-legends-tensorflow", title: "Apex Legends (tensorflow beta)", exe: "r5apex.exe", cover: "apex-legends",
    triggers: [
      classifier("apex-multi", "Kill/Knock/Assist", crop(["49.21875", "70.619658", "1.682692", "2.991453"]), [], "apex-multi", [5, 3], { matchesRequired: 4 }),
    ],
  },
  {
    id: "cod-warzone", title: "Call of Duty: Warzone", exe: "ModernWarfare.exe", cover: "cod-warzone",
    triggers: [
      ocr("warzone-kill", "On Kill", [46.5, 82, 7.104166666666667, 5.611111111111111], [255, 0, 0, 42], "[kK][1iIlL]{1,3}", [10, 2.5]),
      ocr("warzone-death", "On Death", [46.5, 82, 7.104166666666667, 5.611111111111111], [255, 255, 255, 42], "[kK][1iIlL]{1,3}", [10, 2.5]),
      ocr("warzone-victory", "On Warzone Victory", [56.0546875, 78.47222222222223, 22.65625, 9.513888888888891], [85, 200, 255, 42], "[UV][IL1]CTORY", [15, 5]),
      ocr("warzone-headshot", "headshot", [59.49999999999999, 43.5, 7, 10], [196, 154, 64, 18], "HEADSHOT", [2.5, 2.5]),
      ocr("warzone-downed", "On Downed", [60, 42, 8, 8], [255, 255, 0, 42], "DOWNED", [16, 4]),
      ocr("warzone-team-wipe", "On Team Wipe", [60, 42, 8, 8], [255, 255, 0, 42], "TEAM\\s?WIPED", [16, 4]),
      ocr("warzone-double-kill", "double kill", [59.49999999999999, 43.5, 6.5, 12.000000000000002], [196, 154, 64, 18], "[DO][DO]UBLE", [5, 2.5]),
      ocr("warzone-triple-kill", "triple kill", [59.49999999999999, 43.5, 5.999999999999999, 12.000000000000002], [196, 154, 64, 18], "TRIPLE", [5, 2.5]),
      ocr("warzone-quad-kill", "quad kill", [59.49999999999999, 43.5, 5.999999999999999, 12.000000000000002], [196, 154, 64, 18], "QUAD", [5, 2.5]),
      ocr("warzone-multi-kill", "multi kill", [59.49999999999999, 43.5, 8, 12.000000000000002], [196, 154, 64, 18], "MULTI", [5, 2.5]),
    ],
  },
  {
    id: "cod-warzone-stat-tracker", title: "Call of Duty: Warzone (Stat Tracker)", exe: "ModernWarfare.exe", cover: "cod-warzone",
    triggers: [
      stat("warzone-kills", "kills", [94.75, 4.5, 4.5, 3.0000000000000004], [200, 200, 200, 15], { regex: "\\d+", clipCondition: never }, [2.5, 2.5], { matchesRequired: 4 }),
      stat("warzone-players-remaining", "players remaining", [90.25, 4.5, 2.9999999999999996, 2.5], [200, 200, 200, 15], { regex: "\\d+", clipCondition: never }, [2.5, 2.5], { matchesRequired: 4 }),
      stat("warzone-teams-remaining", "teams remaining", [86.75, 4.5, 2.5, 2.5], [200, 200, 200, 15], { regex: "\\d+", clipCondition: never }, [2.5, 2.5], { matchesRequired: 4 }),
      stat("warzone-circle", "circle number", [2, 28.000000000000004, 2, 3.5555555555555554], [255, 255, 255, 40], { regex: "\\d+", clipCondition: never }, [2.5, 2.5], { matchesRequired: 4 }),
    ],
  },
  {
    id: "cod-warzone-tensorflow", title: "Call of Duty: Warzone (tensorflow beta)", exe: "ModernWarfare.exe", cover: "cod-warzone",
    triggers: [
      classifier("warzone-kill-tf", "On Kill", [47.24652777777, 82, 5.611111111111111, 5.611111111111111], [threshold([255, 0, 0, 42])], "warzone-kill", [10, 2.5]),
    ],
  },
  {
    id: "league-of-legends", title: "League of Legends", exe: "League of Legends.exe", cover: "league-of-legends",
    triggers: [
      ocr("league-kill", "Kill", [42.5521, 10.092593, 14.7917, 3.055556], [255, 255, 255, 42], "[Yy][oO0][uU]\\s*[hH][aA4][vV][eE]\\s*[s$S][lLiI1][aA4][lLiI1][nN]", [10, 3]),
      ocr("league-death", "Death", [44.166667, 16.203704, 11.5625, 2.407407], [255, 255, 255, 42], "[Yy][oO0][uU]\\s*[hH][aA4][vV][eE]\\s*[bB][eE]{2}[nN]\\s*[s$S][lLiI1][aA4][lLiI1][nN]", [10, 3]),
      ocr("lol-victory", "victory", [39.5, 37, 11.5, 7.000000000000001], [255, 100, 100, 42], "VICT", [45, 1]),
      ocr("lol-defeat", "defeat", [40, 36.50000000000001, 10, 7.5], [255, 100, 100, 33], "DEF", [45, 1]),
    ],
  },
  {
    id: "league-of-legends-stat-tracker", title: "League of Legends (Stat Tracker)", exe: "League of Legends.exe", version: 1, cover: "league-of-legends",
    triggers: [
      stat("league-kills", "Kills", [86.7, 0, 5, 3.055556], [193, 200, 197, 38], {
        regex: "(\\d\\d?)/\\d\\d?/\\d\\d?", clipCondition: { when: "stat-increases-by", value: 1 }, chartOptions: { yaxis: { seriesName: "Kills" } },
      }, [7.5, 2.5], { matchesRequired: 4 }),
      ordered({
        id: "league-deaths", title: "Deaths", ...flags("league-deaths"), ...timing([7.5, 2.5]), linkedTo: "league-kills",
        parser: { type: "stat-tracker", regex: "\\d\\d?/(\\d\\d?)/\\d\\d?", clipCondition: { when: "stat-increases-by", value: 1 }, chartOptions: { yaxis: { seriesName: "Kills" } } },
      }),
      ordered({
        id: "league-assists", title: "Assists", ...flags("league-assists"), ...timing([1, 1]), linkedTo: "league-kills",
        parser: { type: "stat-tracker", regex: "\\d\\d?/\\d\\d?/(\\d\\d?)", chartOptions: { yaxis: { seriesName: "Kills" } } },
      }),
      stat("league-cs", "CS", [92.5, 0, 3.0000000000000004, 2.5], [238, 250, 197, 44], { regex: "\\d{1,3}" }, [1, 1], { matchesRequired: 8 }),
    ],
  },
  {
    id: "fortnite", title: "Fortnite", cover: "fortnite",
    triggers: [
      ocr("fortnite-kill", "Kill", [40.96875, 68.611111, 14.7917, 2.777778], [255, 255, 255, 42], "[Ee][LliI1Uu]{1,2}[Mm][LliI1][Nn][aA4][Tt][eE][dD]", [10, 3]),
      ocr("fortnite-death", "Death", [45, 82.5, 15.208333, 4.259259], [255, 255, 255, 42], "[Ee][LliI1]{2}[Mm][LliI1][Nn][aA4][Tt][eE][dD]", [10, 3]),
      ocr("fortnite-headshot", "Headshot", [47, 12.5, 5.500000000000002, 2.5], [255, 254, 255, 19], "[hH][eE][aA4][dD][sS2][hH][o0O][Tt]", [5, 5]),
      ocr("fortnite-victory", "Victory Royale", [41, 3, 20, 24], [255, 255, 255, 25], "([vVyY][iIl1][cC][tT][o0O][rR][yYvV]|[rR][o0O][vVyY][aA][lL][eE])", [20, 5], { effects: [] }),
      ocr("fortnite-knocked", "Knocked Down", [38, 68, 17.5, 4], [255, 255, 255, 19], "kn[o0]cked|d[o0]wn", [4, 3]),
    ],
  },
  {
    id: "among-us", title: "Among Us", cover: "among-us",
    triggers: [
      ocr("among-us-imposter", "imposter", [20, 7.5, 22, 25.500000000000004], [255, 0, 0, 42], "IMP", [2, 2]),
      ocr("among-us-crewmate", "crewmate", [20.5, 9.5, 23, 22.500000000000007], [0, 230, 255, 18], "CRE", [2, 2]),
      ocr("among-us-victory", "victory", [47.99999999999999, 6.5, 22.5, 19], [0, 100, 200, 22], "tor[vy]", [4, 0.1]),
      ocr("among-us-defeat", "defeat", [26.499999999999996, 8, 23, 20.5], [255, 0, 0, 42], "Def", [4, 0.1]),
    ],
  },
  {
    id: "naraka-bladepoint", title: "Naraka: Bladepoint", version: 1, cover: "naraka-bladepoint",
    triggers: [
      ocr("naraka-kill", "Kill", [40, 10, 20, 18], [247, 251, 205, 28], "Invinesbie|Invin|Invincigle|Invs|\\]nvincigle|Jnigible|Invincible|first|Doble|double|triple|Quad|&uad|yKLL|kill", [10, 2]),
      ocr("naraka-victory", "Victory", [36, 12.000000000000002, 28, 29.000000000000004], [247, 251, 205, 28], "Ciamntle|Cimanille|Giamndle|Cimanies|Cimandle|Caandle|Ciaandles|Cmandle|Ciamadle|Cisandles|Cimandles|GLORYISYOURS|Siamaites|Siaaies|Sigmaites|Ciamatle", [5, 3]),
    ],
  },
  {
    id: "elden-ring", title: "Elden Ring", cover: "elden-ring",
    triggers: [
      ocr("elden-ring-you-died", "you died", [25, 46, 50, 12], [100, 0, 0, 13], "YOU DIED", [5, 2]),
      ocr("elden-ring-enemy-felled", "enemy felled", [25, 46, 50, 12], [240, 200, 0, 40], "ENEMY FELLED", [5, 2]),
      ocr("elden-ring-great-enemy-felled", "great enemy felled", [25, 46, 50, 12], [240, 200, 0, 40], "GREAT ENEMY FELLED", [5, 2]),
      ocr("elden-ring-host-died", "host died", [33, 46, 33.99999999999999, 12.000000000000002], [225, 200, 0, 41], "HOST DIED", [5, 2]),
      ocr("elden-ring-lost-grace-discovered", "lost grace discovered", [20, 46, 61, 12.000000000000002], [240, 200, 0, 40], "LOST GRACE DISCOVERED", [5, 2]),
      stat("elden-ring-runes", "Runes", [89, 95, 8, 2], [165, 167, 164, 21], { regex: "\\d+", clipCondition: never }, [2.5, 2.5], { matchesRequired: 3 }),
    ],
  },
  {
    id: "rocket-league", title: "Rocket League", exe: "RocketLeague.exe", cover: "rocket-league",
    triggers: [ocr("rl-goal", "On Goal", [47.1875, 18.61111111111111, 5.78125, 3.888888888888889], [255, 255, 255, 42], "GOAL", null)],
  },
];

// Configurations tuned by us: per configuration a usual region, colour and timing, and per
// trigger [id, title, pattern, overrides].
const TUNED = [
  ["bf-2042", "Battlefield 2042", { c: [44, 62, 12, 4], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["bf-2042-kill", "Kill", "[KkR][I1lL]{1,2}[LI1]{1,2}ED|ELIM"],
  ]],
  ["bloodhunt", "Vampire: The Masquerade - Bloodhunt", { c: [40, 66, 20, 5], f: [230, 40, 40, 38], t: [8, 3] }, [
    ["bloodhunt-down", "Down", "D[O0]WNED"],
    ["bloodhunt-elim", "Elimination", "EL[I1]M[I1]NAT"],
    ["bloodhunt-victory", "Victory", "V[I1]CT[O0]RY|LAST\\s?ONE", { c: [35, 20, 30, 12], t: [20, 5] }],
  ]],
  ["cod-cold-war", "Call of Duty: Black Ops Cold War", { c: [44, 60, 12, 6], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["cw-streak", "Streak", "STREAK|SPREE"],
    ["cw-elimination", "Elimination", "EL[I1]M[I1]NAT[I1][O0]N|K[I1]LL"],
  ]],
  ["cod-modern-warfare-ii", "Call of Duty: Modern Warfare II", { c: [44, 58, 12, 6], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["mwii-loading-screen", "Loading Screen", "LOADING", { c: [2, 90, 20, 6], t: [1, 1] }],
    ["mwii-on-kill", "On Kill", "\\+\\s?100|K[I1]LL"],
    ["mwii-on-kill-invasion", "On Kill (Invasion)", "\\+\\s?[5-9]0"],
    ["mwii-double-kill", "Double Kill", "D[O0]UBLE\\s?K[I1]LL"],
    ["mwii-triple-kill", "Triple Kill", "TR[I1]PLE\\s?K[I1]LL"],
    ["mwii-on-stick", "On Stick", "ST[I1]CK"],
    ["mwii-on-round-victory", "Round Victory", "R[O0]UND\\s?W[O0]N|V[I1]CT[O0]RY", { c: [35, 20, 30, 10], t: [10, 3] }],
    ["mwii-scoreboard", "Scoreboard", "SC[O0]RE", { c: [5, 5, 20, 6], t: [2, 2] }],
    ["mwii-death", "Death", "K[I1]LLED\\s?BY|KILLCAM", { c: [40, 10, 20, 6], f: [255, 80, 80, 40], t: [10, 2] }],
    ["mwii-victory", "Victory", "V[I1]CT[O0]RY", { c: [35, 20, 30, 10], f: [120, 200, 255, 40], t: [20, 5] }],
    ["mwii-defeat", "Defeat", "DEFEAT", { c: [35, 20, 30, 10], f: [255, 80, 80, 40], t: [20, 5] }],
    ["mwii-kill-streak", "Kill Streak", "STREAK"],
    ["mwii-multi-kill", "Multi Kill", "MULT[I1]\\s?K[I1]LL"],
  ]],
  ["cod-modern-warfare", "Call of Duty: Modern Warfare", { c: [44, 58, 12, 6], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["mw-insertion", "Insertion", "[I1]NSERT[I1][O0]N", { c: [35, 20, 30, 8], t: [2, 10] }],
    ["mw-loading-screen", "Loading Screen", "LOADING", { c: [2, 90, 20, 6], t: [1, 1] }],
    ["mw-juggernaut", "Juggernaut", "JUGGERNAUT"],
    ["mw-headshot", "Headshot", "HEADSH[O0]T"],
    ["mw-kill", "Kill", "K[I1]LL|\\+\\s?100"],
    ["mw-double-kill", "Double Kill", "D[O0]UBLE"],
    ["mw-triple-kill", "Triple Kill", "TR[I1]PLE"],
    ["mw-quad-kill", "Quad Kill", "QUAD|F[O0]UR"],
    ["mw-multi-kill", "Multi Kill", "MULT[I1]"],
    ["mw-stuck", "Stuck", "STUCK"],
  ]],
  ["cod-vanguard", "Call of Duty: Vanguard", { c: [44, 58, 12, 6], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["vanguard-kill", "kill", "K[I1]LL|\\+\\s?100"],
    // This id really ends in a space; configurations and clips refer to it that way.
    ["vanguard ", "double kill", "D[O0]UBLE"],
    ["vanguard-triple-kill", "triple kill", "TR[I1]PLE"],
    ["vanguard-fury", "fury kill", "FURY"],
  ]],
  ["cod-warzone-2", "Call of Duty: Warzone 2.0", { c: [44, 58, 12, 6], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["wz2-kill", "Kill", "K[I1]LL|\\+\\s?100"],
    ["wz2-death", "Death", "K[I1]LLED\\s?BY", { c: [40, 10, 20, 6], f: [255, 80, 80, 40], t: [10, 2] }],
    ["wz2-eliminated", "Eliminated", "EL[I1]M[I1]NATED"],
    ["wz2-nosebreaker", "Nosebreaker", "N[O0]SEBREAKER"],
    ["wz2-headshot", "Headshot", "HEADSH[O0]T"],
    ["wz2-victory", "Victory", "V[I1]CT[O0]RY|WARZONE\\s?V", { c: [35, 20, 30, 10], f: [120, 200, 255, 40], t: [20, 5] }],
    ["wz2-gulagvictory", "Gulag Victory", "GULAG|WINNER", { c: [35, 20, 30, 10], t: [15, 3] }],
    ["wz2-enemydowned", "Enemy Downed", "D[O0]WNED"],
    ["wz2-teamwiped", "Team Wiped", "TEAM\\s?W[I1]PED"],
    ["wz2-doublekill", "Double Kill", "D[O0]UBLE"],
    ["wz2-triplekill", "Triple Kill", "TR[I1]PLE"],
    ["wz2-quadkill", "Quad Kill", "QUAD"],
    ["wz2-assistedkill", "Assisted Kill", "ASS[I1]ST"],
    ["wz2-teamchatter", "Team Chatter", "CHATTER", { c: [2, 70, 20, 6], t: [3, 3] }],
    ["wz2-trigger-fail", "Trigger Fail", "FA[I1]L"],
  ]],
  ["crowz", "Crowz", { c: [42, 64, 16, 5], f: [255, 220, 90, 38], t: [8, 3] }, [
    ["crowz-enemy-down", "Enemy Down", "ENEMY\\s?D[O0]WN"],
    ["crowz-tank-bomber", "Tank Bomber", "TANK\\s?B[O0]MBER"],
    ["crowz-combo-kills", "Combo Kills", "C[O0]MB[O0]"],
    ["crowz-serial-kill", "Serial Kill", "SER[I1]AL"],
    ["crowz-headhunter", "Headhunter", "HEADHUNTER"],
    ["crowz-squad-kill-assist", "Squad Kill Assist", "ASS[I1]ST"],
    ["crowz-revive", "Revive", "REV[I1]VE"],
    ["crowz-capture-complete", "Capture Complete", "CAPTURE"],
    ["crowz-scoreboard", "Scoreboard", "SC[O0]RE", { c: [5, 5, 20, 6], t: [2, 2] }],
    ["crowz-best-squad", "Best Squad", "BEST\\s?SQUAD", { c: [35, 20, 30, 10], t: [15, 5] }],
  ]],
  ["csgo", "Counter-Strike: Global Offensive", { c: [80, 6, 18, 12], f: [230, 40, 40, 35], t: [5, 2] }, [
    ["csgo-kill", "Kill", "[A-Za-z0-9_]+\\s.*\\s[A-Za-z0-9_]+"],
    ["csgo-death", "Death", "K[I1]LLED\\s?BY|Y[O0]U\\s?D[I1]ED", { c: [38, 70, 24, 6], f: [255, 255, 255, 42], t: [8, 2] }],
  ]],
  ["dead-by-daylight", "Dead By Daylight", { c: [38, 40, 24, 8], f: [255, 255, 255, 40], t: [10, 3] }, [
    ["dead-by-daylight-match-result", "Match Result", "ESCAPED|SACRIF[I1]CED|KILLED|ENT[I1]TY", { t: [20, 5] }],
    ["dead-by-daylight-kill", "Kill", "SACR[I1]F[I1]CE|M[O0]R[I1]"],
  ]],
  ["destiny-2", "Destiny 2", { c: [38, 30, 24, 10], f: [255, 255, 255, 40], t: [10, 3] }, [
    ["destiny-2-defeated", "Defeated", "DEFEATED", { c: [40, 80, 20, 5] }],
    ["destiny-2-victory", "Victory", "V[I1]CT[O0]RY", { t: [20, 5] }],
    ["destiny-2-defeat", "Defeat", "DEFEAT", { t: [20, 5] }],
  ]],
  ["escape-from-tarkov", "Escape from Tarkov", { c: [35, 20, 30, 10], f: [230, 40, 40, 35], t: [15, 3] }, [
    ["escape-from-tarkov-death", "Death", "K[I1]LLED|M[I1]SS[I1]NG\\s?[I1]N\\s?ACT[I1][O0]N"],
  ]],
  ["fall-guys", "Fall Guys", { c: [25, 35, 50, 20], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["fall-guys-qualified", "Qualified", "QUAL[I1]F[I1]ED"],
    ["fall-guys-winner", "Winner", "W[I1]NNER", { t: [20, 5] }],
    ["fall-guys-eliminated", "Eliminated", "EL[I1]M[I1]NATED"],
  ]],
  ["farlight-84", "Farlight 84", { c: [40, 25, 20, 8], f: [255, 200, 60, 38], t: [8, 3] }, [
    ["farlight-double", "Double Kill", "D[O0]UBLE"],
    ["farlight-triple", "Triple Kill", "TR[I1]PLE"],
    ["farlight-quadra", "Quadra Kill", "QUADRA"],
    ["farlight-reaper", "Reaper", "REAPER"],
    ["farlight-dominating", "Dominating", "D[O0]M[I1]NAT[I1]NG"],
    ["farlight-unstoppable", "Unstoppable", "UNST[O0]PPABLE"],
    ["farlight-killing-machine", "Killing Machine", "K[I1]LL[I1]NG\\s?MACH[I1]NE"],
    ["farlight-aced", "Aced", "ACED"],
  ]],
  ["fifa-22", "FIFA 22", { c: [5, 80, 30, 6], f: [255, 255, 255, 40], t: [10, 3] }, [
    ["fifa-22-injury", "Injury", "[I1]NJURY"],
    ["fifa-22-yellow-card", "Yellow Card", "YELL[O0]W", { f: [250, 220, 0, 40] }],
    ["fifa-22-red-card", "Red Card", "RED\\s?CARD", { f: [230, 30, 30, 40] }],
    ["fifa-22-goal", "Goal", "G[O0]AL", { c: [35, 35, 30, 12], t: [15, 5] }],
    ["fifa-22-game-end", "Game End", "FULL\\s?T[I1]ME", { c: [35, 35, 30, 12], t: [5, 5] }],
  ]],
  ["halo-infinite", "Halo Infinite", { c: [40, 68, 20, 5], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["halo-infinite-kill", "Kill", "K[I1]LLED|\\+\\s?1[O0]{2}"],
  ]],
  ["hearthstone", "Hearthstone", { c: [35, 40, 30, 15], f: [255, 220, 120, 40], t: [10, 5] }, [
    ["hearthstone-game-end", "Game End", "V[I1]CT[O0]RY|DEFEAT"],
  ]],
  ["hunt-showdown", "Hunt: Showdown", { c: [38, 30, 24, 8], f: [230, 220, 200, 40], t: [10, 3] }, [
    ["hunt-down", "Down", "D[O0]WN"],
    ["hunt-dead", "Dead", "DEAD|Y[O0]U\\s?D[I1]ED"],
  ]],
  ["knockout-city", "Knockout City", { c: [38, 18, 24, 8], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["single-ko", "KO", "K\\.?[O0]"],
    ["knockout-city-match-end", "Match End", "V[I1]CT[O0]RY|DEFEAT", { c: [30, 30, 40, 12], t: [15, 5] }],
    ["knockout-city-player-death", "Player Death", "KN[O0]CKED\\s?[O0]UT"],
  ]],
  ["league-of-legends-spectator", "League of Legends (Spectator)", { c: [35, 10, 30, 5], f: [255, 255, 255, 40], t: [10, 3], exe: "League of Legends.exe", cover: "league-of-legends" }, [
    ["league-spec-kill", "Kill", "[hH][aA4][sS]\\s*[sS][lLiI1][aA4][iI1l][nN]"],
  ]],
  ["madden-nfl-22", "Madden NFL 22", { c: [35, 75, 30, 8], f: [255, 255, 255, 40], t: [10, 3] }, [
    ["madden-nfl-22-quarter-end", "Quarter End", "END\\s?[O0]F|QUARTER"],
    ["madden-nfl-22-pick", "Interception", "[I1]NTERCEPT|P[I1]CK"],
    ["madden-nfl-22-flag", "Flag", "FLAG|PENALTY", { f: [250, 220, 0, 40] }],
    ["madden-nfl-22-safety", "Safety", "SAFETY"],
    ["madden-nfl-touchdown", "Touchdown", "T[O0]UCHD[O0]WN", { t: [15, 5] }],
  ]],
  ["minecraft", "Minecraft", { c: [30, 25, 40, 10], f: [255, 255, 255, 40], t: [10, 3] }, [
    ["minecraft-game-over", "Game Over", "Y[O0]U\\s?D[I1]ED|GAME\\s?[O0]VER"],
  ]],
  ["nba-2k22", "NBA 2K22", { c: [35, 75, 30, 8], f: [255, 255, 255, 40], t: [10, 3] }, [
    ["nba-2k22-foul", "Foul", "F[O0]UL"],
    ["nba-2k22-quarter-end", "Quarter End", "END\\s?[O0]F|QUARTER"],
  ]],
  ["outriders", "Outriders", { c: [35, 20, 30, 8], f: [255, 255, 255, 40], t: [5, 5] }, [
    ["outriders-world-tier", "World Tier", "W[O0]RLD\\s?T[I1]ER"],
    ["outriders-level-up", "Level Up", "LEVEL\\s?UP"],
    ["outriders-expedition-successful", "Expedition Successful", "SUCCESS"],
    ["outriders-expedition-failed", "Expedition Failed", "FA[I1]LED"],
  ]],
  ["predecessor", "Predecessor", { c: [38, 15, 24, 6], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["pred-death", "Death", "Y[O0]U\\s?HAVE\\s?BEEN|SLA[I1]N", { f: [255, 80, 80, 40] }],
    ["pred-kill", "Kill", "K[I1]LL|SLA[I1]N"],
  ]],
  ["pubg", "PUBG: BATTLEGROUNDS", { c: [38, 72, 24, 5], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["pubg-kill", "Kill", "K[I1]LLED|\\d\\s?K[I1]LL"],
    ["pubg-win", "Win", "W[I1]NNER|CH[I1]CKEN\\s?D[I1]NNER", { c: [5, 8, 40, 10], f: [255, 200, 50, 40], t: [20, 5] }],
    ["pubg-knock", "Knock", "KN[O0]CKED"],
  ]],
  ["rainbow-six-siege", "Tom Clancy's Rainbow Six Siege", { c: [35, 20, 30, 8], f: [255, 255, 255, 40], t: [10, 3] }, [
    ["rainbow-six-siege-round-lost", "Round Lost", "R[O0]UND\\s?L[O0]ST"],
    ["rainbow-six-siege-round-won", "Round Won", "R[O0]UND\\s?W[O0]N"],
    ["rainbow-six-siege-kill", "Kill", "\\+\\s?100|K[I1]LL", { c: [44, 60, 12, 5] }],
    ["rainbow-six-siege-headshot", "Headshot", "HEADSH[O0]T", { c: [44, 60, 12, 5] }],
  ]],
  ["realm-royale", "Realm Royale Reforged", { c: [35, 20, 30, 8], f: [255, 220, 100, 40], t: [10, 3] }, [
    ["realm-crown-royale", "Crown Royale", "CR[O0]WN|R[O0]YALE", { t: [20, 5] }],
    ["realm-royale-eliminated", "Eliminated", "EL[I1]M[I1]NATED"],
  ]],
  ["rogue-company", "Rogue Company", { c: [40, 62, 20, 5], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["rogue-downed", "Downed", "D[O0]WNED"],
    ["rogue-eliminated", "Eliminated", "EL[I1]M[I1]NATED"],
    ["rogue-company-player-downed", "Player Downed", "Y[O0]U\\s?WERE\\s?D[O0]WNED", { c: [38, 40, 24, 6] }],
    ["rogue-company-player-eliminated", "Player Eliminated", "Y[O0]U\\s?WERE\\s?EL[I1]M", { c: [38, 40, 24, 6] }],
    ["rogue-company-round-loss", "Round Loss", "R[O0]UND\\s?L[O0]SS", { c: [35, 20, 30, 8] }],
    ["rogue-compnay-round-won", "Round Won", "R[O0]UND\\s?W[O0]N", { c: [35, 20, 30, 8] }],
    ["rogue-company-defeat", "Defeat", "DEFEAT", { c: [35, 20, 30, 8], t: [15, 5] }],
    ["rogue-compnay-winner", "Winner", "V[I1]CT[O0]RY|W[I1]NNER", { c: [35, 20, 30, 8], t: [15, 5] }],
  ]],
  ["sims-4", "The Sims 4", { c: [30, 10, 40, 8], f: [255, 255, 255, 40], t: [10, 5] }, [
    ["sims-4-game-over", "Game Over", "DIED|GRIM"],
    ["sims-4-baby-born", "Baby Born", "BABY|BORN"],
    ["sims-4-milestone", "Milestone", "M[I1]LEST[O0]NE"],
  ]],
  ["smite", "SMITE", { c: [38, 15, 24, 6], f: [255, 220, 120, 40], t: [8, 3] }, [
    ["smite-kill", "Kill", "Y[O0]U\\s?HAVE\\s?SLA[I1]N|K[I1]LL"],
    ["smite-double-kill", "Double Kill", "D[O0]UBLE"],
    ["smite-triple-kill", "Triple Kill", "TR[I1]PLE"],
    ["smite-quadra-kill", "Quadra Kill", "QUADRA"],
    ["smite-penta-kill", "Penta Kill", "PENTA"],
    ["smite-death", "Death", "Y[O0]U\\s?HAVE\\s?BEEN\\s?SLA[I1]N", { f: [255, 80, 80, 40] }],
    ["smite-defeat", "Defeat", "DEFEAT", { c: [35, 30, 30, 12], t: [20, 5] }],
    ["smite-victory", "Victory", "V[I1]CT[O0]RY", { c: [35, 30, 30, 12], t: [20, 5] }],
  ]],
  ["splitgate", "Splitgate", { c: [40, 62, 20, 5], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["splitgate-kill", "Kill", "K[I1]LLED|\\+\\s?100"],
    ["splitgate-victory", "Victory", "V[I1]CT[O0]RY", { c: [35, 30, 30, 12], t: [20, 5] }],
    ["splitgate-game-over", "Game Over", "GAME\\s?[O0]VER", { c: [35, 30, 30, 12], t: [10, 5] }],
    ["splitgate-death", "Death", "K[I1]LLED\\s?BY", { f: [255, 80, 80, 40] }],
    ["splitgate-round-lost", "Round Lost", "R[O0]UND\\s?L[O0]ST", { c: [35, 30, 30, 12] }],
    ["splitgate-round-won", "Round Won", "R[O0]UND\\s?W[O0]N", { c: [35, 30, 30, 12] }],
    ["splitgate-headshot", "Headshot", "HEADSH[O0]T"],
    ["splitgate-double-kill", "Double Kill", "D[O0]UBLE"],
    ["splitgate-triple-kill", "Triple Kill", "TR[I1]PLE"],
    ["splitgate-killeidoscope", "Killeidoscope", "K[I1]LLE[I1]D[O0]SC[O0]PE"],
    ["splitgate-killiteration", "Killiteration", "K[I1]LL[I1]TERAT[I1][O0]N"],
    ["splitgate-killsanity", "Killsanity", "K[I1]LLSAN[I1]TY"],
  ]],
  ["stumble-guys", "Stumble Guys", { c: [25, 35, 50, 20], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["stumble-guys-qualified", "Qualified", "QUAL[I1]F[I1]ED"],
  ]],
  ["the-cycle-frontier", "The Cycle: Frontier", { c: [30, 30, 40, 10], f: [255, 255, 255, 40], t: [15, 5] }, [
    ["tcf-evacuation-successful", "Evacuation Successful", "EVACUAT[I1][O0]N\\s?SUCCESS"],
    ["tcf-left-behind", "Left Behind", "LEFT\\s?BEH[I1]ND"],
  ]],
  ["tiny-tinas-wonderlands", "Tiny Tina's Wonderlands", { c: [35, 20, 30, 8], f: [255, 230, 120, 40], t: [8, 3] }, [
    ["ttw-campaign-challenge", "Campaign Challenge", "CHALLENGE"],
    ["ttw-encounter-clear", "Encounter Clear", "ENC[O0]UNTER\\s?CLEAR"],
    ["ttw-level-up", "Level Up", "LEVEL\\s?UP"],
  ]],
  ["v-rising", "V Rising", { c: [30, 30, 40, 10], f: [230, 40, 40, 38], t: [10, 3] }, [
    ["v-rising-you-were-slain", "You Were Slain", "Y[O0]U\\s?WERE\\s?SLA[I1]N"],
    ["v-rising-boss-beaten", "Boss Beaten", "V\\s?BL[O0][O0]D|DEFEATED", { f: [255, 220, 120, 40], t: [20, 5] }],
  ]],
  ["warface", "Warface", { c: [42, 62, 16, 5], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["warface-kill", "Kill", "K[I1]LL|\\+\\s?\\d+"],
  ]],
  ["wreckfest", "Wreckfest", { c: [38, 25, 24, 6], f: [255, 255, 255, 40], t: [6, 3] }, [
    ["wreckfest-finish", "Finish", "F[I1]N[I1]SH", { t: [15, 5] }],
    ["wreckfest-spin-out", "Spin Out", "SP[I1]N\\s?[O0]UT"],
    ["wreckfest-shunt", "Shunt", "SHUNT"],
    ["wreckfest-head-on", "Head On", "HEAD\\s?[O0]N"],
    ["wreckfest-rear-ender", "Rear Ender", "REAR\\s?ENDER"],
    ["wreckfest-slam", "Slam", "SLAM"],
    ["wreckfest-wrecked", "Wrecked", "WRECKED"],
    ["wreckfest-wrecking-assist", "Wrecking Assist", "ASS[I1]ST"],
    ["wreckfest-best-lap", "Best Lap", "BEST\\s?LAP", { c: [75, 10, 20, 5] }],
  ]],
  ["ww3", "World War 3", { c: [42, 62, 16, 5], f: [255, 255, 255, 40], t: [8, 3] }, [
    ["ww3-on-kill", "On Kill", "K[I1]LL"],
    ["ww3-on-double-kill", "On Double Kill", "D[O0]UBLE"],
    ["ww3-on-triple-kill", "On Triple Kill", "TR[I1]PLE"],
    ["ww3-on-headshot", "On Headshot", "HEADSH[O0]T"],
    ["ww3-on-win", "On Win", "V[I1]CT[O0]RY|W[I1]N", { c: [35, 25, 30, 10], t: [20, 5] }],
  ]],
];

function tuned([id, title, d, rows]) {
  return {
    id, title, ...(d.exe ? { exe: d.exe } : {}), cover: d.cover ?? id,
    triggers: rows.map(([tid, ttitle, regex, o = {}]) => ocr(tid, ttitle, o.c ?? d.c, o.f ?? d.f, regex, o.t ?? d.t)),
  };
}

export const LISTED = [...FULL, ...TUNED.map(tuned)];

// The new-trigger template; also the one trigger of the template configuration.
export const CUSTOM_TRIGGER = {
  title: "New Trigger",
  id: "custom-trigger",
  debug: false,
  enabled: true,
  cropFunction: { x: 50, y: 50, width: 10, height: 10, ...pct, xAnchor: "left", yAnchor: "top" },
  filters: [{ type: "threshold", r: 255, g: 255, b: 255, threshold: 42 }],
  ai: { type: "ocr" },
  parser: { type: "regex", regex: "TEXT" },
};

const kRegion = (h) => crop([46.5, 18, 7.104166666666667, h], "bottom");
const kParser = { type: "regex", regex: "[kK][1iIlL]{1,3}" };

// Template and tuning configurations (loadable, not listed in the picker).
export const UNLISTED = [
  { id: "custom-config", title: "Custom game config", triggers: [CUSTOM_TRIGGER] },
  {
    id: "debug-thresholds-by-10", title: "Debug Thresholds by 10",
    triggers: [
      ...[10, 20, 30, 40, 50, 60, 70, 80].map((t) => ({
        id: `warzone-kill-${t}`, title: `Threshold ${t}`, enabled: true, debug: false,
        cropFunction: kRegion(5.5), filters: [threshold([255, 0, 0, t])], ai: { type: "ocr" }, parser: kParser,
      })),
      { id: "warzone-kill-otsu", title: "Otsu", enabled: true, debug: false, cropFunction: kRegion(5.5), filters: [{ type: "otsu" }], ai: { type: "ocr" }, parser: kParser },
      { id: "warzone-kill-nofilter", title: "No Filter", enabled: true, debug: false, cropFunction: kRegion(5.5), filters: [{ type: "none" }], ai: { type: "ocr" }, parser: kParser },
    ],
  },
  {
    id: "debug-thresholds-duplicate", title: "Debug Thresholds Duplicate",
    triggers: [1, 2, 3, 4, 5].map((n) => ({
      id: `warzone-kill-${n}`, title: `Threshold x${n}`, enabled: true, debug: false,
      cropFunction: kRegion(5.5), filters: [threshold([255, 0, 0, 40])], ai: { type: "ocr" }, parser: kParser,
    })),
  },
  {
    id: "debug-image-average", title: "Debug Image Average",
    triggers: [
      {
        id: "warzone-kill", title: "On Kill", enabled: true, debug: false,
        cropFunction: kRegion(5.611111111111111), filters: [threshold([255, 0, 0, 42])],
        ai: {
          type: "image-average",
          classifiers: [
            { image: "/src/assets/image-average/warzone-kill-average-solid.png", maxLoss: 32 },
            { image: "/src/assets/image-average/warzone-kill-average-hollow.png", maxLoss: 55 },
          ],
        },
      },
      {
        id: "warzone-victory", title: "On Warzone Victory", enabled: true, debug: false,
        cropFunction: crop([56.0546875, 78.47222222222221, 22.65625, 9.51388888888889]), filters: [threshold([85, 200, 255, 42])],
        ai: { type: "image-average", classifiers: [{ image: "../public/image-average/warzone-victory-average-english.png", maxLoss: 50 }] },
      },
    ],
  },
];
