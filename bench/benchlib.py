"""Pieces the window and capture benchmarks share: a virtual display, WebKitWebDriver and
its sessions, ending a child."""
import json
import os
import socket
import subprocess
import time
import urllib.request


def start_xvfb(size: str = "1920x1080x24") -> tuple[subprocess.Popen, str]:
    """Starts Xvfb on a free display number; returns the server and its display (":N").
    The server writes its number and a line break once it accepts connections."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp"],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    data = b""
    try:
        while not data.endswith(b"\n"):
            piece = os.read(r, 64)
            if not piece:
                xvfb.wait()
                raise RuntimeError("Xvfb did not start")
            data += piece
    finally:
        os.close(r)
    return xvfb, ":" + data.decode().strip()


def stop(proc: subprocess.Popen, timeout: float = 10) -> None:
    """Asks a child to end, and kills it when it has not after `timeout` seconds."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(method: str, url: str, body=None, timeout: float = 900):
    """One WebDriver call; its "value"."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.load(r)["value"]


def start_driver(env: dict, log_path: str) -> tuple[subprocess.Popen, str]:
    """Starts WebKitWebDriver on a free port (its output into `log_path`) and waits until it
    answers; returns it and its base address."""
    port = free_port()
    log = open(log_path, "w")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=log)
    base = f"http://127.0.0.1:{port}"
    for _ in range(100):
        try:
            urllib.request.urlopen(base + "/status", timeout=1)
            break
        except OSError:
            time.sleep(0.1)
    return driver, base


def open_session(base: str, binary: str, args: list[str], script_ms: int) -> str:
    """Opens a session of the program with `args`; returns the session's address."""
    caps = {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": binary, "args": args},
        "timeouts": {"script": script_ms, "pageLoad": 60000}}}}
    session = request("POST", base + "/session", caps)["sessionId"]
    return f"{base}/session/{session}"
