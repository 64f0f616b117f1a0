#!/usr/bin/env bash
# The screen capture on a Wayland desktop, end to end (slow; not part of scripts/test.sh).
#
# Builds a desktop of its own on a private XDG_RUNTIME_DIR and D-Bus session: a headless
# sway (software rendering), PipeWire with WirePlumber, and xdg-desktop-portal with the
# wlr back end set to share the only output without a dialog. Then runs the program as a
# Wayland client through WebKitWebDriver (build/bin/capture_wayland_test) and takes the
# desktop down again, whatever happened.
#
#   scripts/test-wayland.sh                  the test (builds what it needs first)
#   scripts/test-wayland.sh -- COMMAND ...   COMMAND on that desktop instead (debugging)
#
# BUILD_DIR: the build folder (build/ by default). Leaves the desktop's logs in
# build/wayland-logs and the screenshots in build/screenshots.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
command=("$build/bin/capture_wayland_test")
if [[ "${1:-}" == "--" ]]; then
  shift
  command=("$@")
else
  cmake --build "$build" --target capture_wayland_test zelvane
fi

for tool in sway swaymsg swaybg grim pipewire wireplumber gst-launch-1.0 dbus-daemon gdbus WebKitWebDriver \
  /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr; do
  command -v "$tool" >/dev/null || { echo "test-wayland: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
gst-inspect-1.0 pipewiresrc >/dev/null 2>&1 || { echo "test-wayland: GStreamer's pipewiresrc is missing (gstreamer1.0-pipewire)" >&2; exit 1; }

work="$(mktemp -d /tmp/zelvane-wayland-XXXXXX)"
logs="$build/wayland-logs"
rm -rf "$logs"
mkdir -p "$logs"
pids=()
cleanup() {
  local rc=$?
  # Last started, first ended; each by its own process id.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT INT TERM

# Waits up to 20 s for `test -e $1`.
wait_for() {
  for _ in $(seq 200); do [[ -e "$1" ]] && return 0; sleep 0.1; done
  echo "test-wayland: $1 did not appear; see $logs" >&2
  return 1
}

export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr"
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=sway

# ---- the D-Bus session ----
dbus-daemon --session --nofork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" >"$logs/dbus.log" 2>&1 &
pids+=($!)
wait_for "$XDG_RUNTIME_DIR/bus"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"

# ---- the compositor: one 1280 x 720 output, the program's window floating top left ----
cat >"$work/sway.conf" <<'EOF'
output HEADLESS-1 resolution 1280x720 position 0 0 bg #d00000 solid_color
default_border none
default_floating_border none
focus_follows_mouse no
for_window [app_id=".*"] floating enable, resize set 800 450, move position 0 0
EOF
# sway refuses to run as root: as root, it runs as nobody, in a runtime folder of nobody's
# that the root-run rest of the desktop writes into all the same.
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  chmod 755 "$work"
  chmod 644 "$work/sway.conf"
  chown nobody:nogroup "$XDG_RUNTIME_DIR"
fi
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
  "${as_user[@]}" sway -c "$work/sway.conf" >"$logs/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  sock="$(ls "$XDG_RUNTIME_DIR" | grep -E '^wayland-[0-9]+$' | head -n1 || true)"
  ipc="$(ls "$XDG_RUNTIME_DIR" | grep -E '^sway-ipc\..*\.sock$' | head -n1 || true)"
  [[ -n "$sock" && -n "$ipc" ]] && break
  sleep 0.1
done
[[ -n "$sock" && -n "$ipc" ]] || { echo "test-wayland: sway did not start; see $logs/sway.log" >&2; exit 1; }
export WAYLAND_DISPLAY="$sock" SWAYSOCK="$XDG_RUNTIME_DIR/$ipc"
swaymsg -t get_outputs -r >"$logs/outputs.json"

# ---- PipeWire and its session manager ----
pipewire >"$logs/pipewire.log" 2>&1 &
pids+=($!)
wait_for "$XDG_RUNTIME_DIR/pipewire-0"
wireplumber >"$logs/wireplumber.log" 2>&1 &
pids+=($!)

# ---- the portal: the wlr back end shares HEADLESS-1 without asking ----
cat >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config" <<'EOF'
[screencast]
chooser_type=none
output_name=HEADLESS-1
max_fps=30
EOF
/usr/libexec/xdg-desktop-portal-wlr -l TRACE -c "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config" \
  >"$logs/xdg-desktop-portal-wlr.log" 2>&1 &
backend=$!
pids+=($backend)
gdbus wait --session --timeout 20 org.freedesktop.impl.portal.desktop.wlr
/usr/libexec/xdg-desktop-portal -r >"$logs/xdg-desktop-portal.log" 2>&1 &
pids+=($!)
gdbus wait --session --timeout 20 org.freedesktop.portal.Desktop

export ZELVANE_WAYLAND_TEST=1 ZELVANE_WAYLAND_PORTAL_PID=$backend
"${command[@]}"
