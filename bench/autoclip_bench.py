#!/usr/bin/env python3
"""Autoclip benchmark in the real window: a virtual 1920x1080 display (Xvfb) painted at FPS
(default 60, also the capture's frame rate: the setting is 60 for 60, else 30) by the test
suite's X client (with a HEADSHOT banner for 2 s every 20 s where the game shows it), the
program started with the Valorant configuration (14 enabled OCR triggers, one of which reads
that banner), driven through WebKitWebDriver: "Screen Capture", then "Autoclip" (which
turns the replay buffer on).

Two paths of the live detection: by default the native one (the capture's FFmpeg samples
its own frames and the native engine runs the 14 triggers on them); with --in-page the old
one (the page's trigger worker reads the live picture); --both runs one after the other
and compares them. For each, for the duration, it samples every process of the window (the
program, WebKit's web and network processes, FFmpeg) and prints the CPU share of each (% of
one core), the resident memory once a minute, at the start and the end, and then:
banners saved of those drawn, repeated footage (seconds saved twice, banners in more than
one clip), frame loss (frames FFmpeg dropped; samples the native detection was too busy
to take), the web process's memory growth, and the CPU of all processes per capture minute.

Run after a build: python3 bench/autoclip_bench.py [--duration SECONDS] [--fps FPS]
[--config ID] [--in-page | --both]. The default duration is short (60 s); the measurement
to quote is --duration 600 (30 banners). A configuration id of "none" measures the capture
and the live picture alone.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from benchlib import open_session, request, start_driver, start_xvfb, stop  # noqa: E402

BUILD = os.environ.get("ZELVANE_BUILD_DIR", os.path.join(ROOT, "build"))
TICK = os.sysconf("SC_CLK_TCK")





def children(pid: int) -> list[int]:
    # Children forked by any thread (the program forks FFmpeg from a thread of its own).
    out = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for c in f.read().split():
                    out.append(int(c))
                    out.extend(children(int(c)))
        except OSError:
            pass
    return out


def sample(pid: int) -> dict[int, tuple[str, float, int]]:
    """name, CPU seconds, RSS in KiB of the process and its descendants."""
    out = {}
    for p in [pid] + children(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
            name = stat[stat.index("(") + 1 : stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2 :].split()
            cpu = (int(fields[11]) + int(fields[12])) / TICK
            with open(f"/proc/{p}/statm") as f:
                rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
            out[p] = (name, cpu, rss)
        except (OSError, ValueError):
            pass
    return out


def run_path(seconds: float, fps: str, config: str, in_page: bool, keep_log: str | None = None) -> dict | None:
    """One capture with Autoclip on one path; prints its figures and answers them."""
    binary = os.path.join(BUILD, "bin", "zelvane")
    drawer = os.path.join(BUILD, "bin", "zelvane_capture_drawer")
    home = tempfile.mkdtemp(prefix="zelvane-autoclip-bench-")
    try:
        xvfb, display = start_xvfb()
    except RuntimeError as e:
        print(e)
        return None
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", ZELVANE_AUTOMATION="1",
               ZELVANE_WEBVIEW_CONSOLE="1" if keep_log else "0",
               XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache", XDG_CONFIG_HOME=f"{home}/config",
               TMPDIR=home)
    paint = subprocess.Popen([drawer, fps, os.path.join(home, "banners.log"),
                              ",".join(str(t) for t in range(20, int(seconds) + 200, 20)),
                              # Valorant's headshot trigger reads 47 %, 87 %, 6 % x 3 %.
                              "HEADSHOT:47:87:6:3"], env=env)
    driver, base = start_driver(env, os.path.join(home, "program.log"))
    path = "in-page" if in_page else "native"
    try:
        url = open_session(base, binary, [] if config == "none" else ["-c", config], 180000)

        def page(body: str):
            script = ("const done = arguments[arguments.length - 1];"
                      "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));"
                      "const until = async (ok, ms) => { for (const end = Date.now() + ms; Date.now() < end; await sleep(100))"
                      " if (await ok()) return true; return false; };"
                      f"(async () => {{ {body} }})().then(done, (e) => done({{ failed: String(e) }}));")
            return request("POST", url + "/execute/async", {"script": script, "args": []})

        page("await until(() => typeof window.__ZELVANE__ === 'object' && document.readyState === 'complete', 20000);")
        # The capture's frame rate and the detection's path are settings, read when the page starts.
        page(f"localStorage.setItem('captureFrameRate', '{60 if fps == '60' else 30}');"
             f"localStorage.setItem('liveDetectionInPage', '{'true' if in_page else 'false'}');")
        request("POST", url + "/refresh", {})
        page("await until(() => typeof window.__ZELVANE__ === 'object' && document.readyState === 'complete', 20000);")
        request("POST", url + "/window/rect", {"x": 0, "y": 0, "width": 1920, "height": 700})
        ready = page(f"const alone = {'true' if config == 'none' else 'false'}; const inPage = {'true' if in_page else 'false'};" + """
            await until(() => document.querySelector("button.screen-capture"), 20000);
            document.querySelector("button.screen-capture").click();
            if (!await until(() => document.querySelector(".capture-autoclip"), 60000)) return { failed: "no capture" };
            document.querySelector(".capture-autoclip").click();
            const ok = await until(async () => document.querySelector(".capture-autoclip")?.textContent === "Autoclip Active"
              && (alone || ((inPage || !window.zelvaneTriggerWorker?.state().started
                             || window.zelvaneTriggerWorker?.state().readiness === "ready")
                            && (inPage || (await window.zelvaneCapture.status()).detecting))), 120000);
            // Both paths are measured from a warm web process: the trigger worker (started
            // for the editor's previews whenever a configuration is loaded) has loaded.
            return { ok, triggers: window.zelvaneCapture.triggers().length, status: await window.zelvaneCapture.status() };
        """)
        if not ready.get("ok"):
            print("Autoclip did not start:", ready)
            return None
        pid = int(subprocess.check_output(["pgrep", "-P", str(driver.pid)]).split()[0])
        status0 = ready["status"]
        print(f"== {path} path: {display} at 1920x1080, drawn at {fps} fps, captured at {status0['fps']} fps; "
              f"Autoclip watching {ready['triggers']} triggers; {seconds:.0f} s", flush=True)
        first = sample(pid)
        t0 = time.monotonic()
        # A line a minute with every process's resident memory, so a slow growth shows as
        # a trend rather than as two end points.
        while (left := seconds - (time.monotonic() - t0)) > 0:
            time.sleep(min(60.0, left))
            now = sample(pid)
            print(f"{time.monotonic() - t0:6.0f} s  " + "  ".join(
                f"{name} {rss / 1024:.0f} MiB" for _, (name, _, rss) in sorted(now.items())), flush=True)
        last = sample(pid)
        elapsed = time.monotonic() - t0
        status = page("return await window.zelvaneCapture.status();")
        # Windows still being held open when the run ends are not saved yet.
        time.sleep(15)
        saves = page("return window.zelvaneCapture.state().autoclipSaves;")
        print(f"{'process':<22}{'CPU % of a core':>16}{'RSS start MiB':>15}{'RSS end MiB':>13}")
        total = 0.0
        web_growth = 0.0
        for p, (name, cpu, rss) in sorted(last.items()):
            before = first.get(p, (name, 0.0, 0))
            share = 100 * (cpu - before[1]) / elapsed
            total += share
            if name.startswith("WebKitWebProces"):
                web_growth += (rss - before[2]) / 1024
            print(f"{name + ' ' + str(p):<22}{share:>16.1f}{before[2] / 1024:>15.1f}{rss / 1024:>13.1f}")
        print(f"{'all':<22}{total:>16.1f}   ({total / os.cpu_count():.1f} % of the machine's {os.cpu_count()} cores)")
        frames = status["frames"] - status0["frames"]
        dropped = status["dropped"] - status0["dropped"]
        sampled = status.get("sampled", 0) - status0.get("sampled", 0)
        sample_dropped = status.get("sampleDropped", 0) - status0.get("sampleDropped", 0)
        print(f"frames encoded {frames} ({frames / elapsed:.1f}/s); replay window {status['windowSeconds']} s, "
              f"{status['segments']} segments; Autoclip clips saved: {len(saves)}")
        # Banners on the capture clock (seconds since its first frame), those drawn while
        # Autoclip watched.
        epoch = status0["epochMs"]
        t_start = (t0 - time.monotonic()) + time.time()
        banners, on = [], None
        with open(os.path.join(home, "banners.log")) as f:
            for line in f:
                kind, ms = line.split()
                if kind == "on":
                    on = int(ms)
                elif on is not None:
                    if on / 1000 >= t_start and on / 1000 <= t_start + elapsed:
                        banners.append(((on - epoch) / 1000, (int(ms) - epoch) / 1000))
                    on = None
        inside = sum(any(w["start"] <= a and b <= w["end"] for w in saves) for a, b in banners)
        twice = sum(sum(w["start"] <= a and b <= w["end"] for w in saves) > 1 for a, b in banners)
        spans = sorted((w["start"], w["end"]) for w in saves)
        repeated = sum(max(0.0, min(spans[i][1], spans[j][1]) - max(spans[i][0], spans[j][0]))
                       for i in range(len(spans)) for j in range(i + 1, len(spans)))
        cpu_per_minute = total / 100 * 60  # CPU seconds of all processes per capture minute
        print(f"banners saved: {inside} of {len(banners)}; repeated footage: {repeated:.1f} s saved twice, "
              f"{twice} banners in more than one clip")
        print(f"frame loss: FFmpeg dropped {dropped} of {frames + dropped} frames"
              + (f"; the native detection took {sampled - sample_dropped} of {sampled} samples "
                 f"({sample_dropped} dropped while busy)" if not in_page else ""))
        print(f"web process memory growth: {web_growth:+.0f} MiB; "
              f"CPU of all processes per capture minute: {cpu_per_minute:.1f} CPU-seconds ({total:.0f} % of a core)")
        print("  banners (capture clock, s): " + ", ".join(f"[{a:.1f}, {b:.1f}]" for a, b in banners))
        print("  clips saved: " + ", ".join(f"[{w['start']:.1f}, {w['end']:.1f}] {'+'.join(w['triggerIds'])}"
                                           for w in saves), flush=True)
        return {"path": path, "saved": inside, "banners": len(banners), "repeated": repeated, "twice": twice,
                "dropped": dropped, "sample_dropped": sample_dropped, "web_growth": web_growth,
                "cpu_per_minute": cpu_per_minute}
    finally:
        try:
            request("DELETE", url)
        except (OSError, NameError):
            pass
        for proc in (driver, paint):
            stop(proc)
        stop(xvfb)
        if keep_log:
            shutil.copy(os.path.join(home, "program.log"), f"{keep_log}-{path}.log")
        shutil.rmtree(home, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=60, help="seconds of capture per path (default 60)")
    parser.add_argument("--fps", default="60", help="frames a second drawn and captured (default 60)")
    parser.add_argument("--config", default="valorant", help='a built-in configuration\'s id, or "none"')
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--in-page", action="store_true", help="the page's trigger worker on the live picture")
    which.add_argument("--both", action="store_true", help="the native path, then the in-page one, compared")
    parser.add_argument("--keep-log", metavar="PREFIX", help="keep the program's output as PREFIX-<path>.log")
    args = parser.parse_args()
    for exe in (os.path.join(BUILD, "bin", "zelvane"), os.path.join(BUILD, "bin", "zelvane_capture_drawer")):
        if not os.path.exists(exe):
            print(f"{exe} is missing: build first")
            return 1
    paths = [False, True] if args.both else [args.in_page]
    results = []
    for in_page in paths:
        r = run_path(args.duration, args.fps, args.config, in_page, args.keep_log)
        if r is None:
            return 1
        results.append(r)
    if len(results) == 2:
        native, in_page = results
        less = 100 * (1 - native["cpu_per_minute"] / in_page["cpu_per_minute"]) if in_page["cpu_per_minute"] else 0
        print(f"== native vs in-page: banners saved {native['saved']}/{native['banners']} vs "
              f"{in_page['saved']}/{in_page['banners']}; web process growth {native['web_growth']:+.0f} vs "
              f"{in_page['web_growth']:+.0f} MiB; CPU per capture minute {native['cpu_per_minute']:.1f} vs "
              f"{in_page['cpu_per_minute']:.1f} CPU-seconds ({less:.0f} % less on the native path)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
