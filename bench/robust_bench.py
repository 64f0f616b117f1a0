#!/usr/bin/env python3
"""Robust reading benchmark: which banners does the robust reading find that the plain
reading misses, at what CPU cost, and does it ever make a false clip?

Generates (once, cached in ~/.cache/zelvane/bench/robust/, never committed) a set of hard
recordings with FFmpeg, each with a truth file beside it (<name>.truth.json: the banners
with their trigger, text and effects, and the distractors):
  - the regions, colours and patterns of several built-in configurations
    (web/src/configs: Apex Legends, Bloodhunt, Modern Warfare II, Among Us, Valorant,
    Fortnite), their banners drawn where the game shows them;
  - 720p30 at 1.5 to 3 Mb/s and 1080p60 at 4 to 6 Mb/s with B-frames, over a moving,
    noisy picture so the encoder has to smear;
  - banners that fade or slide in, carry an outline, have a colour shifted off the
    filter's (grading), stand on semi-transparent plates that let the busy picture
    through, or come from a 1440p interface scaled to 1080p (thinner strokes);
  - recordings where the plain reading misses nothing (clean banners), to weigh the cost;
  - distractors: the right words in a wrong colour, wrong words in the right colour, the
    right words outside the region.
Each recording is read by the headless detector with every enabled text trigger of its
configuration (as the page sends them), with and without --robust. For each it prints the
banners found, the false clips (a matching reading outside every banner of its trigger),
the CPU seconds (detector and FFmpeg), and the banners only the robust reading found.

Usage: bench/robust_bench.py [--build build] [--only NAME[,NAME]] [--steps LIST]
         [--no-plain]
  --steps passes --robust-steps to the detector (widen,scale,pair,adaptive) to measure
  one step or a set; --no-plain reuses nothing and skips the plain pass (the robust pass
  still prints its own figures).
"""
import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from detect_bench import measured, trigger_runs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
BOOK = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
SECONDS = 26
VERSION = 4  # bump when the recordings change


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache"))
    d = os.path.join(base, "zelvane", "bench", "robust")
    os.makedirs(d, exist_ok=True)
    return d


def config(game):
    with open(os.path.join(ROOT, "web", "src", "configs", game + ".json")) as f:
        return json.load(f)


def crop_percent(c):
    """The page's percent crop from the top-left corner (percent units only)."""
    if any(c.get(k) != "%" for k in ("xUnit", "yUnit", "widthUnit", "heightUnit")):
        return None
    x, y = c["x"], c["y"]
    if c.get("xAnchor") == "right":
        x = 100 - x
    if c.get("yAnchor") == "bottom":
        y = 100 - y
    return x, y, c["width"], c["height"]


def job_triggers(game):
    """Every enabled text trigger of the configuration as the page sends it."""
    out = []
    for t in config(game)["triggers"]:
        if not t.get("enabled", True) or t.get("ai", {}).get("type") != "ocr" or not t.get("filters"):
            continue
        if t.get("parser", {}).get("type") != "regex":
            continue
        crop = crop_percent(t["cropFunction"])
        if crop is None:
            continue
        f = t["filters"][0]
        x, y, w, h = crop
        out.append({
            "id": t["id"], "ai": "tesseract", "modelDir": "", "matchesRequired": 1,
            "cropFunction": {"x": 0, "y": 0, "width": 0, "height": 0,
                             "xPercent": x, "yPercent": y, "widthPercent": w, "heightPercent": h},
            "filters": [{k: f[k] for k in ("r", "g", "b", "threshold")}],
            "parser": {"_type": "regex", "regex": "(?ims)" + t["parser"]["regex"]},
            "children": [], "debug": False,
        })
    return out


# ---------------------------------------------------------------------------------------
# Colour arithmetic (the filter's: sRGB D65 -> Lab, CIE94 with the pixel's chroma)

def rgb2lab(r, g, b):
    def lin(v):
        v /= 255
        return ((v + 0.055) / 1.055) ** 2.4 if v > 0.04045 else v / 12.92
    r, g, b = lin(r), lin(g), lin(b)
    x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883
    f = lambda t: t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116
    return 116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))


def distance(p, t):
    l1, a1, b1 = rgb2lab(*p)
    l2, a2, b2 = rgb2lab(*t)
    c1, c2 = math.hypot(a1, b1), math.hypot(a2, b2)
    dc, dl = c1 - c2, l1 - l2
    dh2 = (a1 - a2) ** 2 + (b1 - b2) ** 2 - dc ** 2
    dh = math.sqrt(dh2) if dh2 > 0 else 0
    return math.sqrt(dl ** 2 + (dc / (1 + 0.045 * c1)) ** 2 + (dh / (1 + 0.015 * c1)) ** 2)


# ---------------------------------------------------------------------------------------
# The recordings

# A banner: (trigger id, text, effects, colour or None for the filter's own).
# Effects: fade, slide, outline, plate, shift (colour graded off the filter's), thin
# (regular weight, smaller), outside (drawn above the region), none.
# A distractor is a banner whose trigger id is None: it must make no clip.
RECORDINGS = [
    {"name": "apex-720p30-2M", "game": "apex-legends", "size": (1280, 720), "fps": 30, "rate": "2M",
     "banners": [("apex-kill", "ELIMINATED", ["fade"], None),
                 ("apex-knock", "Knocked Down", ["slide"], None),
                 ("apex-win", "CHAMPION", ["shift"], (236, 222, 190)),
                 ("apex-kill", "ELIMINATED", ["thin"], None),
                 ("apex-knock", "Knocked Down", ["plate"], None),
                 ("apex-kill", "ELIMINATED", ["outline", "fade"], None)]},
    {"name": "bloodhunt-1080p60-5M", "game": "bloodhunt", "size": (1920, 1080), "fps": 60, "rate": "5M",
     "banners": [("bloodhunt-down", "DOWNED", ["shift"], (200, 60, 70)),
                 ("bloodhunt-elim", "ELIMINATED", ["fade"], None),
                 ("bloodhunt-victory", "VICTORY", ["plate"], None),
                 ("bloodhunt-down", "DOWNED", ["outline", "slide"], None),
                 ("bloodhunt-elim", "ELIMINATED", ["thin"], None),
                 ("bloodhunt-victory", "LAST ONE", ["shift", "fade"], (215, 70, 40))]},
    {"name": "mwii-1080p60-4M", "game": "cod-modern-warfare-ii", "size": (1920, 1080), "fps": 60, "rate": "4M",
     "banners": [("mwii-death", "KILLED BY", ["fade"], None),
                 ("mwii-victory", "VICTORY", ["shift"], (150, 190, 230)),
                 ("mwii-defeat", "DEFEAT", ["plate"], None),
                 ("mwii-kill-streak", "STREAK", ["thin"], None),
                 ("mwii-on-kill", "+100", ["slide", "outline"], None),
                 ("mwii-death", "KILLCAM", ["shift", "plate"], (235, 110, 90))]},
    {"name": "amongus-720p30-1.5M", "game": "among-us", "size": (1280, 720), "fps": 30, "rate": "1500k",
     "banners": [("among-us-imposter", "IMPOSTOR", ["fade"], None),
                 ("among-us-crewmate", "CREWMATE", ["shift"], (40, 215, 235)),
                 ("among-us-victory", "Victory", ["plate"], None),
                 ("among-us-defeat", "Defeat", ["slide"], None),
                 ("among-us-crewmate", "CREWMATE", ["fade"], None),
                 ("among-us-imposter", "IMPOSTOR", ["thin"], None)]},
    {"name": "valorant-1440to1080p60-4M", "game": "valorant", "size": (1920, 1080), "fps": 60, "rate": "4M",
     "scaled_from": (2560, 1440),
     "banners": [("valorant-ace", "ACE", ["thin"], None),
                 ("valorant-clutch", "CLUTCH", ["fade"], None),
                 ("valorant-headshot", "HEADSHOT", ["thin"], None),
                 ("valorant-won", "WON", ["plate"], None),
                 ("valorant-lost", "LOST", ["slide"], None),
                 ("valorant-double-kill", "DOUBLE", ["thin"], None)]},
    {"name": "fortnite-720p30-3M", "game": "fortnite", "size": (1280, 720), "fps": 30, "rate": "3M",
     "banners": [("fortnite-kill", "ELIMINATED", ["fade"], None),
                 ("fortnite-knocked", "KNOCKED", ["plate"], None),
                 ("fortnite-victory", "VICTORY", ["shift"], (232, 226, 200)),
                 ("fortnite-death", "ELIMINATED", ["slide"], None),
                 ("fortnite-kill", "ELIMINATED", ["thin", "fade"], None),
                 ("fortnite-knocked", "KNOCKED", ["outline"], None)]},
    # Colours graded to about the filter's threshold from its colour ("drift" entries:
    # toward a colour, to a share of the threshold).
    {"name": "drift-720p30-2M", "game": "cod-modern-warfare-ii", "size": (1280, 720), "fps": 30, "rate": "2M",
     "banners": [("mwii-kill-streak", "STREAK", ["shift"], ("drift", (90, 90, 90), 0.95)),
                 ("mwii-victory", "VICTORY", ["shift"], ("drift", (40, 60, 120), 1.05)),
                 ("mwii-defeat", "DEFEAT", ["shift"], ("drift", (120, 40, 40), 1.0)),
                 ("mwii-death", "KILLED BY", ["shift", "fade"], ("drift", (255, 220, 60), 0.95)),
                 ("mwii-kill-streak", "STREAK", ["shift", "plate"], ("drift", (255, 230, 120), 1.05)),
                 ("mwii-victory", "VICTORY", ["shift", "slide"], ("drift", (200, 200, 200), 0.95))]},
    # Clean banners the plain reading reads: the robust reading's cost where it adds nothing.
    {"name": "clean-apex-1080p60-6M", "game": "apex-legends", "size": (1920, 1080), "fps": 60, "rate": "6M",
     "clean": True,
     "banners": [("apex-kill", "ELIMINATED", ["none"], None), ("apex-knock", "Knocked Down", ["none"], None),
                 ("apex-win", "CHAMPION", ["none"], None), ("apex-kill", "ELIMINATED", ["none"], None),
                 ("apex-knock", "Knocked Down", ["none"], None), ("apex-win", "CHAMPION", ["none"], None)]},
    {"name": "clean-bloodhunt-720p30-3M", "game": "bloodhunt", "size": (1280, 720), "fps": 30, "rate": "3M",
     "clean": True,
     "banners": [("bloodhunt-down", "DOWNED", ["none"], None), ("bloodhunt-elim", "ELIMINATED", ["none"], None),
                 ("bloodhunt-victory", "VICTORY", ["none"], None), ("bloodhunt-down", "DOWNED", ["none"], None),
                 ("bloodhunt-elim", "ELIMINATED", ["none"], None), ("bloodhunt-victory", "VICTORY", ["none"], None)]},
    # Distractors only: every clip made here is a false one.
    {"name": "distract-apex-1080p60-5M", "game": "apex-legends", "size": (1920, 1080), "fps": 60, "rate": "5M",
     "banners": [(None, "ELIMINATED", ["none"], (200, 0, 0)),         # wrong colour (dark red)
                 (None, "REVIVED", ["fade"], None),                   # wrong words, right colour
                 (None, "ELIMINATED", ["outside"], None),             # outside the region
                 (None, "Knocked Down", ["plate"], (0, 0, 255)),      # wrong colour (blue) on a plate
                 (None, "SPECTATING", ["shift"], (236, 222, 190)),    # wrong words, shifted colour
                 (None, "CHAMPION", ["fade"], (30, 90, 255))]},       # wrong colour (blue)
    {"name": "distract-mwii-720p30-2M", "game": "cod-modern-warfare-ii", "size": (1280, 720), "fps": 30,
     "rate": "2M", "rev": "b",
     "banners": [(None, "VICTORY", ["none"], (200, 0, 0)),            # a red, far from the victory blue
                 (None, "DEFEAT", ["fade"], (120, 200, 255)),         # the victory colour
                 (None, "KILLED BY", ["outside"], None),
                 (None, "ASSIST", ["plate"], None),                   # wrong words, white
                 (None, "STREAK", ["none"], (0, 0, 255)),             # wrong colour (blue)
                 (None, "KILLCAM", ["thin"], (200, 0, 0))]},          # wrong colour (dark red) for the white kill region
]


def schedule(rec):
    """(start, end) of each banner: 2.5 s every 4 s from 2 s on."""
    return [(2.0 + 4 * i, 4.5 + 4 * i) for i in range(len(rec["banners"]))]


def trigger_by_id(game):
    return {t["id"]: t for t in config(game)["triggers"]}


def region_px(trigger, width, height):
    x, y, w, h = crop_percent(trigger["cropFunction"])
    return x / 100 * width, y / 100 * height, w / 100 * width, h / 100 * height


def drifted(target, toward, ratio, threshold):
    """The colour on the way from `target` to `toward` whose distance from `target` is
    closest to ratio x threshold."""
    best = target
    for i in range(201):
        f = i / 200
        c = tuple(round(t + (o - t) * f) for t, o in zip(target, toward))
        if abs(distance(c, target) - ratio * threshold) < abs(distance(best, target) - ratio * threshold):
            best = c
    return best


def banner_colour(rec, banner):
    """The colour a banner is drawn in."""
    tid, text, effects, colour = banner
    if isinstance(colour, tuple) and len(colour) == 3 and colour[0] == "drift":
        f = trigger_by_id(rec["game"])[tid]["filters"][0]
        return drifted((f["r"], f["g"], f["b"]), colour[1], colour[2], f["threshold"])
    return colour


def drawtext(rec, banner, start, end, width, height, all_triggers):
    """The drawtext filter of one banner at the picture size it is drawn at."""
    tid, text, effects, _ = banner
    colour = banner_colour(rec, banner)
    by_id = trigger_by_id(rec["game"])
    if tid is None:
        # A distractor stands in the region of the configuration's trigger that reads its
        # words (or the first one), unless it is drawn outside.
        tid = next((t["id"] for t in all_triggers
                    if re.search(t["parser"]["regex"], text)), all_triggers[0]["id"])
    trig = by_id[tid]
    f = trig["filters"][0]
    rgb = colour or (f["r"], f["g"], f["b"])
    if banner[0] is None and colour and "outside" not in effects and "shift" not in effects:
        # A wrong colour is one the filter of the region rejects clearly; nearer ones are
        # the grading the robust reading is there to absorb.
        ratio = distance(rgb, (f["r"], f["g"], f["b"])) / f["threshold"]
        if ratio < 1.3:
            raise SystemExit(f"distractor {text} in {tid}: colour {rgb} is only {ratio:.2f} thresholds away")
    rx, ry, rw, rh = region_px(trig, width, height)
    chars = max(3, len(text))
    size = min(0.62 * rh, 0.92 * rw / (0.72 * chars), 0.07 * height)
    if "thin" in effects:
        size *= 0.8
    font = BOOK if "thin" in effects else BOLD
    cx, cy = rx + rw / 2, ry + rh / 2
    if "outside" in effects:
        cy = ry - max(size, rh) * 1.2
        if cy < size:
            cy = ry + rh + max(size, rh) * 1.2
    x = f"{cx:.1f}-tw/2"
    if "slide" in effects:
        x = f"if(lt(t,{start + 0.6}),{cx:.1f}-tw/2-(1-(t-{start})/0.6)*{rw:.1f},{cx:.1f}-tw/2)"
    alpha = "1"
    if "fade" in effects:
        alpha = f"if(lt(t,{start + 0.8}),(t-{start})/0.8,if(gt(t,{end - 0.8}),({end}-t)/0.8,1))"
    parts = [f"fontfile={font}", f"text='{text}'", f"fontsize={size:.1f}",
             f"fontcolor=0x{rgb[0]:02x}{rgb[1]:02x}{rgb[2]:02x}", f"x='{x}'", f"y={cy:.1f}-th/2",
             f"alpha='{alpha}'", f"enable='between(t,{start},{end})'"]
    if "outline" in effects:
        parts += ["borderw=3", "bordercolor=0x202020"]
    if "plate" in effects:
        parts += ["box=1", "boxcolor=0x303030@0.45", f"boxborderw={max(4, int(size / 3))}"]
    elif "none" in effects or "shift" in effects:
        parts += ["box=1", "boxcolor=0x101418@0.8", f"boxborderw={max(4, int(size / 4))}"]
    return "drawtext=" + ":".join(parts)


def make_recording(ffmpeg, rec):
    name = f"{rec['name']}-v{VERSION}{rec.get('rev', '')}"
    path = os.path.join(cache_dir(), name + ".mp4")
    truth = os.path.join(cache_dir(), name + ".truth.json")
    if os.path.exists(path) and os.path.exists(truth):
        return path, truth
    width, height = rec.get("scaled_from", rec["size"])
    triggers = [t for t in config(rec["game"])["triggers"] if t.get("ai", {}).get("type") == "ocr"
                and crop_percent(t["cropFunction"])]
    filters = []
    for banner, (a, b) in zip(rec["banners"], schedule(rec)):
        filters.append(drawtext(rec, banner, a, b, width, height, triggers))
    chain = ",".join(filters)
    if "scaled_from" in rec:
        chain += f",scale={rec['size'][0]}:{rec['size'][1]}:flags=bilinear"
    fps = rec["fps"]
    # A moving test picture, dimmed and desaturated like a game's scene, with grain: the
    # encoder has to spend its bits everywhere.
    src = (f"testsrc2=size={width}x{height}:rate={fps}:duration={SECONDS},"
           f"eq=brightness=-0.22:saturation=0.55:contrast=0.85,noise=alls=14:allf=t")
    tmp = path + ".tmp.mp4"
    rate = rec["rate"]
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", src,
                    "-vf", chain, "-c:v", "libx264", "-preset", "veryfast", "-bf", "3",
                    "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-pix_fmt", "yuv420p", tmp], check=True)
    os.rename(tmp, path)
    entries = []
    for banner, (a, b) in zip(rec["banners"], schedule(rec)):
        tid, text, effects, _ = banner
        entries.append({"start": a, "end": b, "trigger": tid, "text": text, "effects": effects,
                        "colour": banner_colour(rec, banner), "distractor": tid is None})
    with open(truth, "w") as f:
        json.dump({"recording": rec["name"], "game": rec["game"], "size": rec["size"], "fps": fps,
                   "bitrate": rate, "banners": entries}, f, indent=1)
    return path, truth


# ---------------------------------------------------------------------------------------
# Reading the results

def matched_runs(out):
    """(trigger id, timestamp, value, robust) of every reading the detector said matched."""
    runs = []
    for line in out.splitlines():
        e = json.loads(line)
        if e["event"] == "trigger-run" and e["payload"].get("matched"):
            p = e["payload"]
            runs.append((p["triggerId"], p["timestamp"], p["value"], bool(p.get("robust"))))
    return runs


def score(runs, truth):
    """Banners found (by index), false readings (matches outside every banner of their
    trigger, a sample's width of slack after a banner's end)."""
    banners = [b for b in truth["banners"] if not b["distractor"]]
    found = set()
    false = []
    for tid, ts, value, robust in runs:
        hit = [i for i, b in enumerate(banners) if b["trigger"] == tid and b["start"] - 0.1 <= ts <= b["end"] + 0.6]
        if hit:
            found.update(hit)
        else:
            false.append((tid, ts, value.strip(), robust))
    return banners, found, false


def run(detector, video, triggers, robust, steps):
    job = {"inputVideo": video, "outputFolder": "", "videoWidth": 0, "videoHeight": 0,
           "samplesPerSecond": 2, "saveScreenshots": False, "triggers": triggers}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(job, f)
        cfg = f.name
    try:
        argv = [detector, "--no-fast-scan", "--robust" if robust else "--no-robust"]
        if robust and steps:
            argv.append(f"--robust-steps={steps}")
        return measured(argv + [cfg], stdin=subprocess.DEVNULL)
    finally:
        os.unlink(cfg)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", help="comma-separated recording names (prefixes)")
    ap.add_argument("--steps", help="the robust reading's steps (--robust-steps)")
    ap.add_argument("--no-plain", action="store_true", help="skip the plain pass")
    args = ap.parse_args()
    bindir = os.path.join(args.build, "bin")
    ffmpeg = os.path.join(bindir, "ffmpeg")
    if not os.path.exists(ffmpeg):
        ffmpeg = shutil.which("ffmpeg")
    detector = os.path.join(bindir, "zelvane-detect")
    with open("/proc/loadavg") as f:
        print(f"load average at start: {f.read().split()[0]} on {os.cpu_count()} CPUs; "
              f"robust steps: {args.steps or 'default'}")
    wanted = args.only.split(",") if args.only else None
    totals = {"missed_plain": 0, "robust_found_of_missed": 0, "false_plain": 0, "false_robust": 0,
              "cpu_clean_plain": 0.0, "cpu_clean_robust": 0.0}
    for rec in RECORDINGS:
        if wanted and not any(rec["name"].startswith(w) for w in wanted):
            continue
        video, truth_path = make_recording(ffmpeg, rec)
        with open(truth_path) as f:
            truth = json.load(f)
        triggers = job_triggers(rec["game"])
        res = {}
        for robust in ([True] if args.no_plain else [False, True]):
            res[robust] = run(detector, video, triggers, robust, args.steps)
        print(f"== {rec['name']}: {rec['size'][0]}x{rec['size'][1]} {rec['fps']} fps at {rec['rate']}b/s, "
              f"{SECONDS} s, {len(triggers)} text triggers of {rec['game']}")
        found_by = {}
        for robust, r in res.items():
            runs = matched_runs(r["out"])
            banners, found, false = score(runs, truth)
            found_by[robust] = found
            label = "robust" if robust else "plain "
            robust_runs = sum(1 for *_, rb in runs if rb)
            print(f"  {label}: banners {len(found)}/{len(banners)}, false clips {len(false)}, "
                  f"CPU {r['cpu_all']:6.2f} s (detector {r['cpu_own']:.2f} s), wall {r['wall']:.2f} s"
                  + (f", {robust_runs} robust readings" if robust else ""))
            for tid, ts, value, rb in false:
                print(f"      FALSE {tid} at {ts:g} s: {value!r}{' (robust)' if rb else ''}")
            if robust:
                totals["false_robust"] += len(false)
            else:
                totals["false_plain"] += len(false)
        if False in res and True in res:
            banners = [b for b in truth["banners"] if not b["distractor"]]
            only = sorted(found_by[True] - found_by[False])
            lost = sorted(found_by[False] - found_by[True])
            missed = [i for i in range(len(banners)) if i not in found_by[False]]
            totals["missed_plain"] += len(missed)
            totals["robust_found_of_missed"] += len(set(missed) & found_by[True])
            ratio = res[True]["cpu_all"] / res[False]["cpu_all"]
            desc = lambda i: f"{banners[i]['trigger']} '{banners[i]['text']}' {'+'.join(banners[i]['effects'])}"
            print(f"  only robust: {', '.join(desc(i) for i in only) or 'none'}")
            still = [i for i in missed if i not in found_by[True]]
            if still:
                print(f"  missed by both: {', '.join(desc(i) for i in still)}")
            if lost:
                print(f"  LOST by robust: {', '.join(desc(i) for i in lost)}")
            print(f"  CPU robust / plain: {ratio:.2f}x" + (" (plain misses nothing here)" if not missed else ""))
            if not missed:
                totals["cpu_clean_plain"] += res[False]["cpu_all"]
                totals["cpu_clean_robust"] += res[True]["cpu_all"]
        sys.stdout.flush()
    if totals["missed_plain"] or totals["cpu_clean_plain"]:
        print("== totals")
        m = totals["missed_plain"]
        print(f"  banners the plain reading missed: {m}; the robust reading found {totals['robust_found_of_missed']}"
              + (f" ({100 * totals['robust_found_of_missed'] / m:.0f} %)" if m else ""))
        print(f"  false clips: plain {totals['false_plain']}, robust {totals['false_robust']}")
        if totals["cpu_clean_plain"]:
            print(f"  CPU robust / plain where plain misses nothing: "
                  f"{totals['cpu_clean_robust'] / totals['cpu_clean_plain']:.2f}x")


if __name__ == "__main__":
    main()
