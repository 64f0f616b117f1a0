#!/usr/bin/env python3
"""Detection benchmark: how much more than FFmpeg's own decode does a detection job cost?

Generates (once, cached) a 60-second 1920x1080 60 fps H.264 clip with banners, then in one
run measures:
  - decode only: FFmpeg with the detection command's arguments (2 frames per second to raw
    RGB24), output discarded;
  - detection: the headless detector with 14 OCR triggers on overlapping regions.
Prints both times, the ratio detection / decode, the speed factor (video seconds /
detection seconds) and the peak memory (maximum resident set size) of each.

Usage: bench/detect_bench.py [--build build] [--runs 1]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
DURATION = 60


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache"))
    d = os.path.join(base, "zelvane", "bench")
    os.makedirs(d, exist_ok=True)
    return d


def make_clip(ffmpeg):
    path = os.path.join(cache_dir(), "bench-1080p60.mp4")
    if os.path.exists(path):
        return path
    # A moving test pattern (so the decoder has real work) with a kill-feed style banner
    # every 10 seconds and a score counter in a corner.
    banners = ",".join(
        f"drawtext=fontfile={FONT}:text='ELIMINATED':fontsize=64:fontcolor=white:"
        f"box=1:boxcolor=black@0.6:x=(w-tw)/2:y=h*0.16:enable='between(t,{t},{t + 2})'"
        for t in range(5, DURATION, 10))
    vf = (f"{banners},drawtext=fontfile={FONT}:text='KILLS %{{eif\\:floor(t/10)\\:d}}':"
          f"fontsize=40:fontcolor=yellow:x=w*0.85:y=h*0.05")
    tmp = path + ".tmp.mp4"
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=1920x1080:rate=60:duration={DURATION}", "-vf", vf,
                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", tmp],
                   check=True)
    os.rename(tmp, path)
    return path


def timed(argv, stdin=None):
    """Runs argv, returns (seconds, peak RSS in MiB, stdout)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = bytearray()
    while True:
        chunk = proc.stdout.read(1 << 20)
        if not chunk:
            break
        if len(out) < (1 << 20):
            out += chunk
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return elapsed, usage.ru_maxrss / 1024.0, bytes(out)


def trigger(i, x, y, w, h):
    return {
        "id": f"t{i}", "ai": "tesseract", "modelDir": "", "matchesRequired": 1,
        "cropFunction": {"x": 0, "y": 0, "width": 0, "height": 0,
                         "xPercent": x, "yPercent": y, "widthPercent": w, "heightPercent": h},
        "filters": [{"r": 255, "g": 255, "b": 255, "threshold": 18}],
        "parser": {"_type": "regex", "regex": "(?ims)eliminated"},
        "children": [], "debug": False,
    }


def config(video):
    # 14 regions that overlap like a real game's banners, kill feed and counters do.
    regions = [(35, 14, 30, 8), (38, 15, 24, 6), (40, 12, 20, 10), (30, 16, 40, 6),
               (84, 4, 12, 5), (85, 5, 10, 4), (80, 3, 18, 7), (46, 16, 8, 8),
               (70, 60, 28, 10), (72, 62, 24, 8), (2, 80, 20, 15), (4, 82, 16, 10),
               (45, 45, 10, 10), (40, 85, 20, 10)]
    return {"inputVideo": video, "outputFolder": "", "videoWidth": 0, "videoHeight": 0,
            "samplesPerSecond": 2, "saveScreenshots": False,
            "triggers": [trigger(i, *r) for i, r in enumerate(regions)]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    bindir = os.path.join(args.build, "bin")
    ffmpeg = os.path.join(bindir, "ffmpeg")
    if not os.path.exists(ffmpeg):
        ffmpeg = shutil.which("ffmpeg")
    detector = os.path.join(bindir, "zelvane-detect")
    video = make_clip(ffmpeg)

    decode_argv = [ffmpeg, "-loglevel", "level+info", "-hwaccel", "auto", "-i", video,
                   "-filter:v", "fps=2", "-vsync", "drop", "-an", "-y",
                   "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    decode_s, decode_mib, _ = timed(decode_argv)

    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(config(video), f)
        cfg = f.name
    try:
        detect_s, detect_mib, out = timed([detector, cfg], stdin=subprocess.DEVNULL)
    finally:
        os.unlink(cfg)
    runs = out.count(b'"trigger-run"')

    print(f"video:            {DURATION} s, 1920x1080, 60 fps, sampled at 2 fps")
    print(f"decode only:      {decode_s:.2f} s   peak {decode_mib:.0f} MiB")
    print(f"detection (14):   {detect_s:.2f} s   peak {detect_mib:.0f} MiB (detector; FFmpeg child not included)")
    print(f"ratio:            {detect_s / decode_s:.2f} (detection / decode only)")
    print(f"speed factor:     {DURATION / detect_s:.2f}x (video seconds / detection seconds)")
    print(f"trigger-run events seen in the first MiB of output: {runs}")


if __name__ == "__main__":
    main()
