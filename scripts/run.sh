#!/usr/bin/env bash
# Sets up the machine, builds and starts Zelvane. Arguments go to the program.
#
# The window needs a display: the user's desktop session (DISPLAY or WAYLAND_DISPLAY).
# Without one, ZELVANE_XVFB=1 runs the program on a virtual display (xvfb-run), for
# example on a server; otherwise the script says so and stops.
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

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  if [[ "${ZELVANE_XVFB:-0}" == 1 ]]; then
    echo "run: no display; starting Zelvane on a virtual display (xvfb-run)"
    exec xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/zelvane "$@"
  fi
  echo "run: no display found (DISPLAY and WAYLAND_DISPLAY are not set)." >&2
  echo "run: start Zelvane from a desktop session, or set ZELVANE_XVFB=1 to run it on a virtual display." >&2
  exit 1
fi
exec build/bin/zelvane "$@"
