#!/usr/bin/env python3
"""Decoder options against a codec the fast scan cannot speed up.

Encodes (once, cached in ~/.cache/zelvane/bench/) a 1080p60 recording with a banner in the
given codec (VP9 by default: libvpx "good" with hidden alt-ref frames, and "realtime"), then
decodes it the way a detection job does (2 frames a second to raw RGB24) with each decoder
option in turn. For each it prints CPU seconds, wall seconds and whether the frames handed to
the detector are byte-identical to the plain decode's (an option that changes them could
change clips and is not kept).

Usage: bench/decoder_options.py [--seconds 20] [--runs 3]
"""
import argparse
import hashlib
import os
import resource
import subprocess
import time

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
OPTIONS = [
    [],
    ["-skip_loop_filter", "nokey"],
    ["-skip_loop_filter", "all"],
    ["-skip_frame", "noref"],
    ["-skip_frame", "bidir"],
    ["-flags2", "+fast"],
    ["-threads", "1"],
    ["-threads", "4"],
    ["-c:v", "libvpx-vp9"],
]


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache"))
    d = os.path.join(base, "zelvane", "bench")
    os.makedirs(d, exist_ok=True)
    return d


def encode(name, seconds, encoder_args):
    path = os.path.join(cache_dir(), f"{name}-{seconds}s.webm")
    if os.path.exists(path):
        return path
    vf = (f"drawtext=fontfile={FONT}:text='ELIMINATED':fontsize=80:x=700:y=200:"
          "enable='between(mod(t,10),3,5)'")
    tmp = path + ".tmp.webm"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=1920x1080:rate=60:duration={seconds}", "-vf", vf,
                    "-c:v", "libvpx-vp9", *encoder_args, "-b:v", "6M", "-pix_fmt", "yuv420p",
                    tmp], check=True)
    os.rename(tmp, path)
    return path


def decode(path, option):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    proc = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", *option, "-i", path,
                             "-vf", "fps=2", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                            stdout=subprocess.PIPE)
    digest = hashlib.sha256()
    for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
        digest.update(chunk)
    ok = proc.wait() == 0
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return ok, cpu, wall, digest.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3, help="decodes per option; the least CPU is kept")
    args = ap.parse_args()
    inputs = {
        "vp9-good": encode("vp9-good", args.seconds,
                           ["-deadline", "good", "-cpu-used", "5", "-row-mt", "1",
                            "-auto-alt-ref", "1", "-lag-in-frames", "25"]),
        "vp9-realtime": encode("vp9-realtime", args.seconds,
                               ["-deadline", "realtime", "-cpu-used", "8"]),
    }
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}")
    for name, path in inputs.items():
        print(f"\n{name} ({args.seconds} s, 1080p60)")
        print(f"  {'option':32} {'CPU s':>7} {'ratio':>6} {'wall s':>7}  frames")
        plain = None
        for option in OPTIONS:
            runs = [decode(path, option) for _ in range(args.runs)]
            ok = all(r[0] for r in runs)
            cpu = min(r[1] for r in runs)
            wall = min(r[2] for r in runs)
            digest = runs[0][3]
            if plain is None:
                plain = (cpu, digest)
            label = " ".join(option) or "(plain)"
            if not ok:
                print(f"  {label:32} refused by the decoder")
                continue
            same = "identical" if digest == plain[1] else "DIFFERENT"
            print(f"  {label:32} {cpu:7.2f} {cpu / plain[0]:6.2f} {wall:7.2f}  {same}")


if __name__ == "__main__":
    main()
