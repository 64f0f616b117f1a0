#!/usr/bin/env python3
"""Detection benchmark: how much more than FFmpeg's own decode does a detection job cost?

Generates (once, cached in ~/.cache/zelvane/bench/) two 1920x1080 60 fps H.264 recordings
with B-frames and banners:
  - "overlap": 60 s of a moving test pattern with an ELIMINATED banner every 10 s and a
    counter, read by 14 OCR triggers on overlapping regions;
  - "valorant": a moving test pattern with the banners the built-in Valorant configuration
    (web/src/configs/valorant.json) reads, where the game shows them, read by its 14
    triggers as the page would send them.
For each recording, in one run, it measures:
  - decode only: FFmpeg with the detection command's arguments (2 frames per second to raw
    RGB24), output discarded, plain and with the fast scan's decoder options;
  - detection: the headless detector, plain and with --fast-scan.
It prints wall-clock times, their ratio detection / decode only, the speed factor (video
seconds / detection seconds), CPU seconds (the detector's own and FFmpeg's), the
detector's own peak resident memory (FFmpeg's is separate), the fast scan's speed-up over
a normal job, and the recall of the generated banners (a banner counts as found when a
trigger-run whose text matches the trigger's pattern falls inside it).

With --identity the detector also runs once more without the memo (--no-memo) and the
trigger-run events of both runs are compared (values, frame numbers, timestamps). With
--baseline PATH another build's detector (e.g. one of an earlier commit) runs on the same
job and its figures and the equality of its trigger-run events are printed too.

The machine may be busy with other work: the CPU-second figures and the CPU ratio are
less sensitive to that than the wall-clock ones.

Usage: bench/detect_bench.py [--build build] [--only overlap|valorant] [--identity]
                             [--baseline OTHER/zelvane-detect] [--seconds 60]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
FAST_SCAN = ["-skip_frame", "bidir", "-skip_loop_filter", "nokey"]


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache"))
    d = os.path.join(base, "zelvane", "bench")
    os.makedirs(d, exist_ok=True)
    return d


def encode(ffmpeg, name, duration, vf):
    """A cached 1080p60 H.264 recording (libx264 veryfast defaults: B-frames, key frames at
    most 250 frames apart)."""
    path = os.path.join(cache_dir(), name)
    if os.path.exists(path):
        return path
    tmp = path + ".tmp.mp4"
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=1920x1080:rate=60:duration={duration}", "-vf", vf,
                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", tmp],
                   check=True)
    os.rename(tmp, path)
    return path


# ---------------------------------------------------------------------------------------
# Recording 1: overlapping regions

OVERLAP_SECONDS = 60


def overlap_banners():
    return [(t, t + 2, "(?ims)eliminated") for t in range(5, OVERLAP_SECONDS, 10)]


def overlap_clip(ffmpeg):
    # A kill-feed style banner every 10 seconds and a score counter in a corner.
    banners = ",".join(
        f"drawtext=fontfile={FONT}:text='ELIMINATED':fontsize=64:fontcolor=white:"
        f"box=1:boxcolor=black@0.6:x=(w-tw)/2:y=h*0.16:enable='between(t,{a},{b})'"
        for a, b, _ in overlap_banners())
    vf = (f"{banners},drawtext=fontfile={FONT}:text='KILLS %{{eif\\:floor(t/10)\\:d}}':"
          f"fontsize=40:fontcolor=yellow:x=w*0.85:y=h*0.05")
    return encode(ffmpeg, "bench-1080p60.mp4", OVERLAP_SECONDS, vf)


def ocr_trigger(tid, x, y, w, h, filt, regex):
    return {
        "id": tid, "ai": "tesseract", "modelDir": "", "matchesRequired": 1,
        "cropFunction": {"x": 0, "y": 0, "width": 0, "height": 0,
                         "xPercent": x, "yPercent": y, "widthPercent": w, "heightPercent": h},
        "filters": [filt], "parser": {"_type": "regex", "regex": regex},
        "children": [], "debug": False,
    }


def job(video, triggers):
    return {"inputVideo": video, "outputFolder": "", "videoWidth": 0, "videoHeight": 0,
            "samplesPerSecond": 2, "saveScreenshots": False, "triggers": triggers}


def overlap_triggers():
    # 14 regions that overlap like a real game's banners, kill feed and counters do.
    regions = [(35, 14, 30, 8), (38, 15, 24, 6), (40, 12, 20, 10), (30, 16, 40, 6),
               (84, 4, 12, 5), (85, 5, 10, 4), (80, 3, 18, 7), (46, 16, 8, 8),
               (70, 60, 28, 10), (72, 62, 24, 8), (2, 80, 20, 15), (4, 82, 16, 10),
               (45, 45, 10, 10), (40, 85, 20, 10)]
    white = {"r": 255, "g": 255, "b": 255, "threshold": 18}
    return [ocr_trigger(f"t{i}", *r, white, "(?ims)eliminated") for i, r in enumerate(regions)]


# ---------------------------------------------------------------------------------------
# Recording 2: the built-in Valorant configuration

# Where the game shows each banner: (trigger id, text, centre x %, centre y %, font size).
VALORANT_BANNERS = [
    ("valorant-ace", "ACE", 50, 20, 64),
    ("valorant-headshot", "HEADSHOT", 50, 88.5, 18),
    ("valorant-clutch", "CLUTCH", 50, 19.5, 64),
    ("valorant-double-kill", "DOUBLE", 50, 93.5, 22),
    ("valorant-team-ace", "TEAM ACE", 50, 25, 56),
    ("valorant-flawless", "FLAWLESS", 50, 20, 44),
    ("valorant-won", "WON", 50, 18, 64),
    ("valorant-thrifty", "THRIFTY", 50, 25, 56),
    ("valorant-triple-kill", "TRIPLE", 50, 93.5, 22),
    ("valorant-lost", "LOST", 50, 18, 64),
]


def valorant_config():
    with open(os.path.join(ROOT, "web", "src", "configs", "valorant.json")) as f:
        return json.load(f)


def valorant_triggers():
    """The configuration's triggers as the page sends them (percent crop, first filter,
    pattern prefixed with "(?ims)")."""
    out = []
    for t in valorant_config()["triggers"]:
        if not t.get("enabled", True):
            continue
        c = t["cropFunction"]
        f = t["filters"][0]
        out.append(ocr_trigger(t["id"], c["x"], c["y"], c["width"], c["height"],
                               {k: f[k] for k in ("r", "g", "b", "threshold")},
                               "(?ims)" + t["parser"]["regex"]))
    return out


def valorant_schedule(seconds):
    """(start, end, trigger id, text, x, y, size): one banner of 2.5 s every 6 s."""
    out = []
    t = 3.0
    i = 0
    while t + 2.5 < seconds:
        tid, text, x, y, size = VALORANT_BANNERS[i % len(VALORANT_BANNERS)]
        out.append((t, t + 2.5, tid, text, x, y, size))
        t += 6
        i += 1
    return out


def valorant_clip(ffmpeg, seconds):
    parts = []
    for a, b, _, text, x, y, size in valorant_schedule(seconds):
        enable = f"between(t,{a},{b})"
        # The game draws its banners on a dark band; the text is white.
        parts.append(f"drawtext=fontfile={FONT}:text='{text}':fontsize={size}:fontcolor=white:"
                     f"box=1:boxcolor=0x101418@0.85:boxborderw=10:"
                     f"x=w*{x / 100}-tw/2:y=h*{y / 100}-th/2:enable='{enable}'")
    # A kill feed in the top right that changes now and then, as in the game.
    parts.append(f"drawtext=fontfile={FONT}:text='AGENT %{{eif\\:floor(t/4)\\:d}} > ENEMY':"
                 f"fontsize=26:fontcolor=white:x=w*0.78:y=h*0.08")
    return encode(ffmpeg, f"bench-valorant-1080p60-{seconds}s-v2.mp4", seconds, ",".join(parts))


# ---------------------------------------------------------------------------------------
# Measuring

def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def peak_rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def child_pids(pid):
    pids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                pids += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return pids


def measured(argv, stdin=None):
    """Runs argv. Returns wall seconds, CPU seconds of the process alone and with its
    children (FFmpeg), its own peak RSS in MiB, the largest peak RSS of a child (FFmpeg's)
    in MiB and its standard output."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    own = {"cpu": 0.0, "peak": 0.0, "child_peak": 0.0}
    done = threading.Event()

    def sample():
        # All figures only grow; the last sample before the end is kept.
        while not done.is_set():
            c, p = cpu_seconds(proc.pid), peak_rss_mib(proc.pid)
            if c is not None:
                own["cpu"] = c
            if p is not None:
                own["peak"] = p
            for child in child_pids(proc.pid):
                cp = peak_rss_mib(child)
                if cp is not None:
                    own["child_peak"] = max(own["child_peak"], cp)
            done.wait(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    chunks = []
    while True:
        chunk = proc.stdout.read(1 << 20)
        if not chunk:
            break
        if argv[0].endswith("zelvane-detect"):
            chunks.append(chunk)
    _, status, usage = os.wait4(proc.pid, 0)
    done.set()
    sampler.join()
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return {"wall": elapsed, "cpu_all": usage.ru_utime + usage.ru_stime, "cpu_own": own["cpu"],
            "peak": own["peak"], "child_peak": own["child_peak"], "out": b"".join(chunks)}


class BusyCores:
    """One busy process per CPU (a shell loop), for as long as the `with` block runs."""

    def __enter__(self):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 1)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def trigger_runs(out):
    runs = []
    for line in out.splitlines():
        e = json.loads(line)
        if e["event"] == "trigger-run":
            p = e["payload"]
            runs.append((p["triggerId"], p["frameNum"], p["timestamp"], p["value"]))
    return runs


def recall(runs, banners, patterns):
    """banners: (start, end, trigger id or None for any); patterns: trigger id -> regex.
    Returns how many were found and a description of each one missed."""
    found, missed = 0, []
    for start, end, tid in banners:
        if any(start <= ts <= end and (tid is None or rid == tid) and re.search(patterns[rid], value)
               for rid, _, ts, value in runs):
            found += 1
        else:
            missed.append(f"{tid or 'banner'} at {start:g} s")
    return found, missed


def py_pattern(regex):
    # "(?ims)" as the page writes it; Python's flags go at the front, like here.
    return re.compile(regex)


def decode_argv(ffmpeg, video, fast):
    return ([ffmpeg, "-loglevel", "level+info", "-hwaccel", "auto"] + (FAST_SCAN if fast else []) +
            ["-i", video, "-filter:v", "fps=2", "-vsync", "drop", "-an", "-y",
             "-f", "rawvideo", "-pix_fmt", "rgb24", "-"])


def clip_windows(triggers):
    """Trigger id -> (secondsBefore, secondsAfter) as the library stores them for the
    built-in configuration; 5 and 2.5 for triggers it does not have."""
    stored = {t["id"]: t for t in valorant_config()["triggers"]}
    return {t["id"]: (stored.get(t["id"], {}).get("secondsBefore", 5), stored.get(t["id"], {}).get("secondsAfter", 2.5))
            for t in triggers}


def clips(runs, triggers):
    """The clips the page keeps from these trigger-runs: each one whose text matches its
    trigger's pattern gives [t - secondsBefore, t + secondsAfter] (at 0 at the earliest),
    merged into an overlapping clip of the same trigger. Sorted by start, then trigger."""
    by_id = {t["id"]: t for t in triggers}
    windows = clip_windows(triggers)
    per_trigger = {}
    for tid, _, ts, value in runs:
        t = by_id[tid]
        if not re.search(py_pattern(t["parser"]["regex"]), value):
            continue
        before, after = windows[tid]
        start, end = max(0.0, ts - before), ts + after
        kept = per_trigger.setdefault(tid, [])
        for i, (a, b) in enumerate(kept):
            if start <= b and a <= end:
                kept[i] = (min(a, start), max(b, end))
                break
        else:
            kept.append((start, end))
    return sorted((a, b, tid) for tid, kept in per_trigger.items() for a, b in kept)


def print_clips_side_by_side(normal, fast):
    """Both runs' clips in two columns, a mark on every line where they differ."""
    same = normal == fast
    print(f"  clips:         {len(normal)} normal, {len(fast)} fast scan: "
          f"{'IDENTICAL' if same else 'DIFFERENT'}")
    fmt = lambda c: f"{c[0]:7.2f}-{c[1]:7.2f} {c[2]}" if c else ""
    rows = max(len(normal), len(fast))
    for i in range(rows):
        n = normal[i] if i < len(normal) else None
        f = fast[i] if i < len(fast) else None
        print(f"    {'  ' if n == f else '!='} {fmt(n):<42} | {fmt(f)}")


def run_pass(ffmpeg, detector, video, cfg):
    results = {}
    for fast in (False, True):
        results[("decode", fast)] = measured(decode_argv(ffmpeg, video, fast))
        flags = ["--fast-scan"] if fast else ["--no-fast-scan"]
        results[("detect", fast)] = measured([detector] + flags + [cfg], stdin=subprocess.DEVNULL)
    return results


def print_pass(results, seconds, triggers, banners, patterns):
    normal_wall = results[("detect", False)]["wall"]
    for fast in (False, True):
        d, j = results[("decode", fast)], results[("detect", fast)]
        runs = trigger_runs(j["out"])
        label = "fast scan" if fast else "normal"
        print(f"  [{label}]")
        print(f"  decode only:   {d['wall']:7.2f} s wall, {d['cpu_all']:7.2f} s CPU")
        print(f"  detection:     {j['wall']:7.2f} s wall, {j['cpu_all']:7.2f} s CPU "
              f"(detector {j['cpu_own']:.2f} s, FFmpeg {j['cpu_all'] - j['cpu_own']:.2f} s)")
        print(f"  ratio:         {j['wall'] / d['wall']:7.2f} wall, {j['cpu_all'] / d['cpu_all']:.2f} CPU "
              f"(detection / decode only)")
        print(f"  speed factor:  {seconds / j['wall']:7.2f}x (video seconds / detection seconds)")
        print(f"  peak memory:   {j['peak']:7.0f} MiB detector, {j['child_peak']:.0f} MiB its FFmpeg "
              f"({j['peak'] + j['child_peak']:.0f} MiB both)")
        if fast:
            print(f"  vs normal job: {normal_wall / j['wall']:7.2f}x faster (wall)")
        found, missed = recall(runs, banners, patterns)
        print(f"  banners found: {found} of {len(banners)}{' (missed: ' + ', '.join(missed) + ')' if missed else ''}; "
              f"{len(runs)} trigger-run events")
    print_clips_side_by_side(clips(trigger_runs(results[("detect", False)]["out"]), triggers),
                             clips(trigger_runs(results[("detect", True)]["out"]), triggers))


def bench(name, ffmpeg, detector, video, seconds, triggers, banners, identity, baseline, busy):
    patterns = {t["id"]: py_pattern(t["parser"]["regex"]) for t in triggers}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(job(video, triggers), f)
        cfg = f.name
    try:
        results = run_pass(ffmpeg, detector, video, cfg)
        loaded = None
        if busy:
            with BusyCores():
                loaded = run_pass(ffmpeg, detector, video, cfg)
        if identity:
            results["plain"] = measured([detector, "--no-memo", "--no-fast-scan", cfg], stdin=subprocess.DEVNULL)
        if baseline:
            results["baseline"] = measured([baseline, cfg], stdin=subprocess.DEVNULL)
    finally:
        os.unlink(cfg)

    print(f"== {name}: {seconds} s, 1920x1080, 60 fps H.264 with B-frames, sampled at 2 fps, "
          f"{len(triggers)} OCR triggers, {len(banners)} banners")
    print_pass(results, seconds, triggers, banners, patterns)
    if loaded:
        print(f"  -- again with {os.cpu_count()} busy processes (one per CPU) beside it --")
        print_pass(loaded, seconds, triggers, banners, patterns)
    if identity:
        same = trigger_runs(results["plain"]["out"]) == trigger_runs(results[("detect", False)]["out"])
        print(f"  identity:      trigger-run events with and without the memo "
              f"{'are identical' if same else 'DIFFER'}; without the memo {results['plain']['wall']:.2f} s wall, "
              f"{results['plain']['cpu_own']:.2f} s detector CPU")
    if baseline:
        b, j = results["baseline"], results[("detect", False)]
        d = results[("decode", False)]
        same = trigger_runs(b["out"]) == trigger_runs(j["out"])
        print(f"  [baseline {baseline}]")
        print(f"  detection:     {b['wall']:7.2f} s wall, {b['cpu_all']:7.2f} s CPU "
              f"(detector {b['cpu_own']:.2f} s, FFmpeg {b['cpu_all'] - b['cpu_own']:.2f} s)")
        print(f"  ratio:         {b['wall'] / d['wall']:7.2f} wall, {b['cpu_all'] / d['cpu_all']:.2f} CPU "
              f"(detection / decode only)")
        print(f"  peak memory:   {b['peak']:7.0f} MiB detector, {b['child_peak']:.0f} MiB its FFmpeg")
        print(f"  identity:      trigger-run events of the baseline and of this build "
              f"{'are identical' if same else 'DIFFER'}")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", choices=["overlap", "valorant"])
    ap.add_argument("--identity", action="store_true", help="also compare with a run without the memo")
    ap.add_argument("--seconds", type=int, default=60, help="length of the Valorant recording")
    ap.add_argument("--baseline", help="another build's zelvane-detect to measure and compare events with")
    ap.add_argument("--no-busy", action="store_true",
                    help="skip the second pass of the Valorant recording with a busy process per CPU")
    args = ap.parse_args()
    bindir = os.path.join(args.build, "bin")
    ffmpeg = os.path.join(bindir, "ffmpeg")
    if not os.path.exists(ffmpeg):
        ffmpeg = shutil.which("ffmpeg")
    detector = os.path.join(bindir, "zelvane-detect")
    with open("/proc/loadavg") as f:
        print(f"load average at start: {f.read().split()[0]} on {os.cpu_count()} CPUs")

    if args.only in (None, "overlap"):
        video = overlap_clip(ffmpeg)
        banners = [(a, b, None) for a, b, _ in overlap_banners()]
        bench("overlapping regions", ffmpeg, detector, video, OVERLAP_SECONDS, overlap_triggers(), banners,
              args.identity, args.baseline, False)
    if args.only in (None, "valorant"):
        video = valorant_clip(ffmpeg, args.seconds)
        banners = [(a, b, tid) for a, b, tid, *_ in valorant_schedule(args.seconds)]
        bench("built-in Valorant configuration", ffmpeg, detector, video, args.seconds, valorant_triggers(),
              banners, args.identity, args.baseline, not args.no_busy)


if __name__ == "__main__":
    main()
