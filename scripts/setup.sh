#!/usr/bin/env bash
# One-time (idempotent) machine set-up shared by `scripts/run.sh` and `scripts/test.sh`.
# Installs every Debian package the project builds, runs or tests with. Safe to run again:
# it only installs what is missing.
set -euo pipefail

DEBIAN_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # tests and micro-benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # native libraries
  nlohmann-json3-dev libpcre2-dev libfmt-dev
  libtesseract-dev libleptonica-dev tesseract-ocr tesseract-ocr-eng
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # signed updates (Ed25519 signatures in the minisign format)
  libsodium-dev
  # run-time tools
  ffmpeg fonts-dejavu-core curl ca-certificates python3 python3-venv python3-pip
  # the web view's video decoders (H.264 and more; parsers for hls.js's media-source playback)
  gstreamer1.0-libav gstreamer1.0-plugins-bad
  # end-to-end testing in the real window
  xvfb webkit2gtk-driver libxtst-dev
  # the Debian package: icons rendered from SVG, dpkg-shlibdeps (CPack finds programs with
  # file), the validators and lintian;
  # jq and xvfb-run (xauth) for the commands of docs/scale.md that the package test runs
  librsvg2-bin dpkg-dev file desktop-file-utils appstream lintian jq xauth
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run as root or install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all Debian packages present"
fi

# ---- web front end (web/) ------------------------------------------------------------
# Debian's Chromium drives the page tests through playwright-core (no browser download);
# the npm packages are installed from web/package-lock.json when node_modules is missing
# or older than the lock file.
if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q 'install ok installed'; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing package chromium; run as root or install it" >&2
    exit 1
  fi
  echo "setup: installing chromium"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends chromium
fi
if ! command -v npm >/dev/null; then
  echo "setup: npm (Node.js 20 or later) is needed for web/" >&2
  exit 1
fi
web_dir="$(cd "$(dirname "$0")/.." && pwd)/web"
if [[ ! -f "$web_dir/node_modules/.package-lock.json" || "$web_dir/package-lock.json" -nt "$web_dir/node_modules/.package-lock.json" ]]; then
  echo "setup: npm ci in web/"
  (cd "$web_dir" && npm ci --no-audit --no-fund)
  touch "$web_dir/node_modules/.package-lock.json"
else
  echo "setup: web/node_modules up to date"
fi
# ---- end of web front end ------------------------------------------------------------

# ---- OpenTimelineIO for the timeline tests ---------------------------------------------
# The written timelines are read back with OpenTimelineIO and its adapters (PyPI), kept in a
# virtual environment of their own; the tests set it up themselves when it is missing.
if otio_python=$(bash "$(dirname "$0")/setup-otio.sh"); then
  echo "setup: OpenTimelineIO in $otio_python"
else
  echo "setup: OpenTimelineIO could not be installed; the timeline tests will fail saying so" >&2
fi
