#!/usr/bin/env python3
"""Autoclip benchmark in the real window: a virtual 1920x1080 display (Xvfb) painted at FPS
(default 60, also the capture's frame rate: the setting is 60 for 60, else 30) by the test
suite's X client (with a HEADSHOT banner for 2 s every 20 s where
the game shows it), the program started with the Valorant configuration (14 enabled OCR
triggers, one of which reads that banner), driven through
WebKitWebDriver: "Screen Capture", then "Autoclip" (which turns the replay buffer on), so
the page's trigger worker reads all 14 triggers on the live picture. For SECONDS (default
60) it samples every process of the window (the program, WebKit's web and network
processes, FFmpeg) and prints the CPU share of each (% of one core), the capture's frames
encoded and dropped (per minute), the resident memory once a minute, at the start and the
end, and how many of the banners drawn lie inside a clip Autoclip saved.

Run after a build: python3 bench/autoclip_bench.py [SECONDS] [FPS] [CONFIGURATION]
(CONFIGURATION: a built-in configuration's id, "valorant" by default; "none" measures the
capture and the live picture alone.)
"""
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


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    fps = sys.argv[2] if len(sys.argv) > 2 else "60"
    config = sys.argv[3] if len(sys.argv) > 3 else "valorant"
    binary = os.path.join(BUILD, "bin", "zelvane")
    drawer = os.path.join(BUILD, "bin", "zelvane_capture_drawer")
    for exe in (binary, drawer):
        if not os.path.exists(exe):
            print(f"{exe} is missing: build first")
            return 1
    home = tempfile.mkdtemp(prefix="zelvane-autoclip-bench-")
    try:
        xvfb, display = start_xvfb()
    except RuntimeError as e:
        print(e)
        return 1
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", ZELVANE_AUTOMATION="1",
               XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache", XDG_CONFIG_HOME=f"{home}/config",
               TMPDIR=home)
    paint = subprocess.Popen([drawer, fps, os.path.join(home, "banners.log"),
                              ",".join(str(t) for t in range(20, int(seconds) + 200, 20)),
                              # Valorant's headshot trigger reads 47 %, 87 %, 6 % x 3 %.
                              "HEADSHOT:47:87:6:3"], env=env)
    driver, base = start_driver(env, os.path.join(home, "program.log"))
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
        # The capture's frame rate is a setting (30 or 60), read when the page starts.
        page(f"localStorage.setItem('captureFrameRate', '{60 if fps == '60' else 30}');")
        request("POST", url + "/refresh", {})
        page("await until(() => typeof window.__ZELVANE__ === 'object' && document.readyState === 'complete', 20000);")
        request("POST", url + "/window/rect", {"x": 0, "y": 0, "width": 1920, "height": 700})
        ready = page(f"const alone = {'true' if config == 'none' else 'false'};" + """
            await until(() => document.querySelector("button.screen-capture"), 20000);
            document.querySelector("button.screen-capture").click();
            if (!await until(() => document.querySelector(".capture-autoclip"), 60000)) return { failed: "no capture" };
            document.querySelector(".capture-autoclip").click();
            const ok = await until(() => document.querySelector(".capture-autoclip")?.textContent === "Autoclip Active"
              && (alone || window.zelvaneTriggerWorker?.state().readiness === "ready"), 120000);
            return { ok, triggers: window.zelvaneCapture.triggers().length, status: await window.zelvaneCapture.status() };
        """)
        if not ready.get("ok"):
            print("Autoclip did not start:", ready)
            return 1
        pid = int(subprocess.check_output(["pgrep", "-P", str(driver.pid)]).split()[0])
        status0 = ready["status"]
        print(f"{display} at 1920x1080, drawn at {fps} fps, captured at {status0['fps']} fps; "
              f"Autoclip watching {ready['triggers']} triggers; {seconds:.0f} s")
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
        for p, (name, cpu, rss) in sorted(last.items()):
            before = first.get(p, (name, 0.0, 0))
            share = 100 * (cpu - before[1]) / elapsed
            total += share
            print(f"{name + ' ' + str(p):<22}{share:>16.1f}{before[2] / 1024:>15.1f}{rss / 1024:>13.1f}")
        print(f"{'all':<22}{total:>16.1f}   ({total / os.cpu_count():.1f} % of the machine's {os.cpu_count()} cores)")
        frames = status["frames"] - status0["frames"]
        dropped = status["dropped"] - status0["dropped"]
        print(f"frames encoded {frames} ({frames / elapsed:.1f}/s), dropped {dropped} "
              f"({60 * dropped / elapsed:.1f} per minute); replay window {status['windowSeconds']} s, "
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
        print(f"banners drawn while watched: {len(banners)}, inside a saved clip: {inside}")
        print("  banners (capture clock, s): " + ", ".join(f"[{a:.1f}, {b:.1f}]" for a, b in banners))
        print("  clips saved: " + ", ".join(f"[{w['start']:.1f}, {w['end']:.1f}] {'+'.join(w['triggerIds'])}"
                                           for w in saves))
        return 0
    finally:
        try:
            request("DELETE", url)
        except (OSError, NameError):
            pass
        for proc in (driver, paint):
            stop(proc)
        stop(xvfb)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
