#!/usr/bin/env python3
"""Screen-capture benchmark: a virtual 1920x1080 display (Xvfb) painted at 60 fps by the
test suite's X client, captured by the program's native capture (replay window of 15 s)
for SECONDS (default 60; the issue's figure is 600). Prints FFmpeg's CPU share, frames
encoded against frames due, resident memory over time and the ring's size.

Run after a build: python3 bench/capture_bench.py [SECONDS] [FPS]
"""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from benchlib import start_xvfb, stop  # noqa: E402

BUILD = os.environ.get("ZELVANE_BUILD_DIR", os.path.join(ROOT, "build"))


def main() -> int:
    seconds = sys.argv[1] if len(sys.argv) > 1 else "60"
    fps = sys.argv[2] if len(sys.argv) > 2 else "60"
    bench = os.path.join(BUILD, "bin", "zelvane_capture_bench")
    drawer = os.path.join(BUILD, "bin", "zelvane_capture_drawer")
    for exe in (bench, drawer):
        if not os.path.exists(exe):
            print(f"{exe} is missing: build first (cmake --build build --target zelvane_capture_bench)")
            return 1
    try:
        xvfb, display = start_xvfb()
    except RuntimeError as e:
        print(e)
        return 1
    env = dict(os.environ, DISPLAY=display)
    paint = subprocess.Popen([drawer, fps], env=env)
    try:
        time.sleep(0.5)
        print(f"capture of {display} at 1920x1080, {fps} fps, for {seconds} s")
        return subprocess.call([bench, seconds, fps, "15", os.path.join(BUILD, "bin", "ffmpeg")], env=env)
    finally:
        paint.kill()
        paint.wait()
        stop(xvfb)


if __name__ == "__main__":
    sys.exit(main())
