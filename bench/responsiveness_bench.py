#!/usr/bin/env python3
"""Responsiveness benchmark: does the window stay responsive while a detection job runs at
full speed? The real window runs under a virtual display (Xvfb), driven through
WebKitWebDriver, on a fresh profile with the built-in Valorant configuration (14 OCR
triggers) and detect_bench.py's generated 1920x1080 60 fps recording of Valorant banners.

Two probes watch the same job, started by the real "Find Clips" button and ended when the
input's row says "Done":
  - in the program, the main-loop probe (ZELVANE_MAINLOOP_PROBE): a high-priority timeout
    on the GTK main thread every 5 ms; a longer gap between its ticks is a stall of the main
    loop. Creating <file>.request makes the program write the figures so far and start a
    new period;
  - in the page, a requestAnimationFrame loop (the longest interval between two frames)
    and, where WebKit offers them, "longtask" / "long-animation-frame" entries; beside
    it a 10 ms timer for the page's event loop apart from rendering.
The same figures are first taken while the window is idle, for comparison. It prints the
longest gaps, how many gaps passed 16/50/100 ms, the number of ticks and frames and the
job's duration. Nothing is asserted: the figures are for reading (the target: no main-loop
gap over 50 ms during the job).

Run after a build: python3 bench/responsiveness_bench.py [--seconds 60] [--idle 5]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import detect_bench  # noqa: E402  (the generated recordings)
from benchlib import open_session, request, start_driver, start_xvfb, stop  # noqa: E402

# Installed in the page before the job: frame intervals from requestAnimationFrame's own
# timestamps, and the long-task entries WebKit reports, if it reports any.
PAGE_PROBE = """
  const supported = (typeof PerformanceObserver === "function" && PerformanceObserver.supportedEntryTypes) || [];
  const p = window.__zelvaneFrameProbe = window.__zelvaneFrameProbe || {
    supported: supported.filter((t) => t === "longtask" || t === "long-animation-frame"),
    reset() {
      Object.assign(this, { frames: 0, last: 0, longest: 0, longestAt: 0, over16: 0, over50: 0, over100: 0,
                            start: performance.now(), entries: [], timerLast: performance.now(), timerLongest: 0,
                            timerOver50: 0, timers: 0 });
    },
    figures() {
      return { seconds: (performance.now() - this.start) / 1000, frames: this.frames, longestMs: this.longest,
               longestAtS: this.longestAt, over16: this.over16, over50: this.over50, over100: this.over100,
               supported: this.supported, entries: this.entries.length,
               longestEntries: [...this.entries].sort((a, b) => b.duration - a.duration).slice(0, 5),
               timers: this.timers, timerLongestMs: this.timerLongest, timerOver50: this.timerOver50 };
    },
  };
  if (!p.installed) {
    p.installed = true;
    p.reset();
    const tick = (t) => {
      if (p.last) {
        const gap = t - p.last;
        if (gap > p.longest) { p.longest = gap; p.longestAt = (t - p.start) / 1000; }
        if (gap > 16.7) p.over16++;
        if (gap > 50) p.over50++;
        if (gap > 100) p.over100++;
      }
      p.last = t;
      p.frames++;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    // The page's event loop, apart from rendering: a 10 ms timer, late by as long as the
    // page's thread was held.
    setInterval(() => {
      const now = performance.now();
      const gap = now - p.timerLast;
      p.timerLast = now;
      p.timers++;
      p.timerLongest = Math.max(p.timerLongest, gap);
      if (gap > 50) p.timerOver50++;
    }, 10);
    for (const type of p.supported) {
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) p.entries.push({ type, atS: (e.startTime - p.start) / 1000, duration: e.duration });
      }).observe({ type });
    }
  }
  p.reset();
  return p.supported;
"""





class MainloopProbe:
    """The program's figures file: report() creates the request file and waits for the
    figures it asks for."""

    def __init__(self, path: str):
        self.path = path
        self.seq = 0
        self.pid = 0

    def report(self):
        with open(self.path + ".request", "w"):
            pass
        self.seq += 1
        for _ in range(500):
            try:
                with open(self.path) as f:
                    figures = json.load(f)
                if figures["seq"] >= self.seq:
                    return figures
            except (OSError, ValueError):
                pass
            time.sleep(0.01)
        raise RuntimeError("the main-loop probe did not report")


SYSCALLS = {0: "read", 1: "write", 3: "close", 7: "poll", 9: "mmap", 11: "munmap", 74: "fsync", 75: "fdatasync",
            202: "futex", 232: "epoll_wait", 257: "openat", 271: "ppoll", 262: "newfstatat", 217: "getdents64"}


class MainThreadSampler:
    """Samples the program's main thread every 2 ms: while it sleeps outside its main
    loop's poll, which system call it waits in (from /proc). Tells a lock or a
    synchronous call from a thread that just had no CPU."""

    def __init__(self, pid: int):
        self.pid = pid
        self.counts = {}
        self.samples = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        base = f"/proc/{self.pid}/task/{self.pid}"
        while not self.stop.is_set():
            try:
                with open(base + "/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(base + "/syscall") as f:
                    call = f.read().split()[0]
            except (OSError, IndexError):
                return
            self.samples += 1
            if state in ("S", "D") and call.isdigit() and int(call) != 7:
                name = SYSCALLS.get(int(call), call)
                self.counts[name] = self.counts.get(name, 0) + 1
            time.sleep(0.002)

    def finish(self) -> str:
        self.stop.set()
        self.thread.join()
        total = sum(self.counts.values())
        top = ", ".join(f"{k} {v}" for k, v in sorted(self.counts.items(), key=lambda kv: -kv[1])[:5])
        return f"{self.samples} samples, {total} asleep outside the main loop's poll{': ' + top if top else ''}"


def describe(name: str, loop: dict, frames: dict) -> None:
    print(f"  [{name}]")
    gaps = ", ".join(f"{g['ms']:.1f} ms at {g['atS']:.2f} s (main thread: {g['cpuMs']:.0f} ms on a CPU, "
                     f"{g['queueMs']:.0f} ms waiting for one)" for g in loop["longestGaps"])
    print(f"  GTK main loop: longest gap {loop['longestGapMs']:7.1f} ms over {loop['seconds']:.1f} s, "
          f"{loop['ticks']} ticks (every {loop['intervalMs']} ms); gaps > 16 ms: {loop['gapsOver16ms']}, "
          f"> 50 ms: {loop['gapsOver50ms']}, > 100 ms: {loop['gapsOver100ms']}")
    print(f"                 longest gaps: {gaps}")
    print(f"  page frames:   longest frame {frames['longestMs']:7.1f} ms (at {frames['longestAtS']:.2f} s) "
          f"over {frames['seconds']:.1f} s, {frames['frames']} frames ({frames['frames'] / max(frames['seconds'], 1e-9):.1f}/s); "
          f"frames > 16.7 ms: {frames['over16']}, > 50 ms: {frames['over50']}, > 100 ms: {frames['over100']}")
    print(f"  page timer:    longest interval of a 10 ms timer {frames['timerLongestMs']:7.1f} ms, "
          f"{frames['timers']} runs; intervals > 50 ms: {frames['timerOver50']}")
    if frames["supported"]:
        longest = ", ".join(f"{e['type']} {e['duration']:.0f} ms at {e['atS']:.2f} s" for e in frames["longestEntries"])
        print(f"  long tasks:    {frames['entries']} entries ({', '.join(frames['supported'])}){': ' + longest if longest else ''}")
    else:
        print("  long tasks:    this WebKitGTK reports neither longtask nor long-animation-frame entries")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("ZELVANE_BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--seconds", type=int, default=60, help="length of the Valorant recording")
    ap.add_argument("--idle", type=float, default=5, help="seconds measured with the window idle first")
    args = ap.parse_args()
    binary = os.path.join(args.build, "bin", "zelvane")
    if not os.path.exists(binary):
        print(f"{binary} is missing: build first")
        return 1
    ffmpeg = os.path.join(args.build, "bin", "ffmpeg")
    if not os.path.exists(ffmpeg):
        ffmpeg = shutil.which("ffmpeg")
    video = detect_bench.valorant_clip(ffmpeg, args.seconds)

    home = tempfile.mkdtemp(prefix="zelvane-responsiveness-bench-")
    probe = MainloopProbe(os.path.join(home, "mainloop.json"))
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", ZELVANE_AUTOMATION="1",
               XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache", XDG_CONFIG_HOME=f"{home}/config",
               ZELVANE_MAINLOOP_PROBE=probe.path, TMPDIR=home)
    env.setdefault("ZELVANE_TESSDATA_DIR", "/usr/share/tesseract-ocr/5/tessdata")
    driver, base = start_driver(env, os.path.join(home, "program.log"))
    url = None
    try:
        url = open_session(base, binary, ["-c", "valorant"], 900000)

        def page(body: str, script_args=None):
            script = ("const done = arguments[arguments.length - 1];"
                      "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));"
                      "const until = async (ok, ms) => { for (const end = Date.now() + ms; Date.now() < end; await sleep(250))"
                      " if (await ok()) return true; return false; };"
                      "const row = () => document.querySelector('.input-row .row-status')?.textContent ?? '';"
                      "const findButton = () => document.querySelector('.find-clips-button');"
                      f"(async () => {{ {body} }})().then(done, (e) => done({{ failed: String(e) }}));")
            return request("POST", url + "/execute/async", {"script": script, "args": script_args or []})

        page("await until(() => typeof window.__ZELVANE__ === 'object' && document.readyState === 'complete', 20000);")
        request("POST", url + "/window/rect", {"x": 0, "y": 0, "width": 1280, "height": 800})
        ready = page("""
            await window.addFile(arguments[0]);
            const ok = await until(() => findButton() && !findButton().disabled && row() === "Pending", 60000);
            return { ok, row: row(), config: JSON.parse(localStorage.getItem("selectedConfigId")) };
        """, [video])
        if not ready.get("ok"):
            print("the input was not added:", ready)
            return 1
        probe.pid = int(subprocess.check_output(["pgrep", "-P", str(driver.pid)]).split()[0])
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"window on {display}, configuration {ready['config']}, input {os.path.basename(video)} "
              f"({args.seconds} s, 1920x1080 60 fps, 14 OCR triggers); load average {load} on {os.cpu_count()} CPUs")

        # Idle: the same figures with nothing to do.
        page("return (() => {" + PAGE_PROBE + "})();")
        probe.report()
        time.sleep(args.idle)
        idle_frames = page("return window.__zelvaneFrameProbe.figures();")
        idle_loop = probe.report()

        # The job: the probes start over right before the click.
        page("window.__zelvaneFrameProbe.reset(); return null;")
        probe.report()
        found = request("POST", url + "/element", {"using": "css selector", "value": ".find-clips-button"})
        sampler = MainThreadSampler(probe.pid)
        started = time.monotonic()
        request("POST", url + f"/element/{next(iter(found.values()))}/click", {})
        ended = page("""
            const ok = await until(() => /^(Done|Error|Stopped)/.test(row()) && !findButton().disabled, 850000);
            return { ok, row: row(), frames: window.__zelvaneFrameProbe.figures() };
        """)
        duration = time.monotonic() - started
        job_loop = probe.report()
        sampled = sampler.finish()
        if not ended.get("ok"):
            print("the job did not end:", ended)
            return 1
        describe(f"idle, {args.idle:g} s", idle_loop, idle_frames)
        describe(f"detection job: {duration:.1f} s from the click to the row's \"{ended['row']}\" "
                 f"(speed {args.seconds / duration:.2f}x)", job_loop, ended["frames"])
        print(f"  main thread:   {sampled}")
        target = "met" if job_loop["longestGapMs"] <= 50 else "NOT met"
        print(f"  target (no main-loop gap over 50 ms during the job): {target}")
        return 0
    finally:
        if url:
            try:
                request("DELETE", url, timeout=30)
            except OSError:
                pass
        if probe.pid:
            # The program, if closing the session left it running.
            try:
                with open(f"/proc/{probe.pid}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0] == binary.encode():
                        os.kill(probe.pid, signal.SIGKILL)
            except OSError:
                pass
        stop(driver)
        stop(xvfb)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
