#!/usr/bin/env bash
# Sets up the machine, builds and starts Zelvane. Arguments go to the program.
#
# The window opens on the user's desktop session (DISPLAY or WAYLAND_DISPLAY). Without
# one (a server, a container) the program runs on a virtual display (xvfb-run), and the
# script says so; ZELVANE_XVFB=1 asks for the virtual display even when a desktop exists.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

# Help and version are answered before any window opens.
for arg in "$@"; do
  case "$arg" in
    -h|--help|-V|--version) exec build/bin/zelvane "$@" ;;
  esac
done

if [[ "${ZELVANE_XVFB:-0}" == 1 || ( -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ) ]]; then
  echo "run: no desktop display in use; starting Zelvane on a virtual display (xvfb-run)." >&2
  echo "run: start it from a desktop session (DISPLAY or WAYLAND_DISPLAY set) to see the window." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/zelvane "$@"
fi
exec build/bin/zelvane "$@"
