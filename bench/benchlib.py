"""Pieces the window and capture benchmarks share: a virtual display and ending a child."""
import os
import subprocess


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
