#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: the web front end's build, unit and page
# tests, the full native suite, then the core, platform and app tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# Web front end: type check and build, lint (ESLint) and no import circles between its
# modules, unit tests (Vitest), page tests in Chromium.
npm --prefix web run build
npm --prefix web run lint
npm --prefix web run cycles
npm --prefix web test
npm --prefix web run test:pages

# The classifier tests need TensorFlow; when it cannot be installed they skip, saying why.
if bash scripts/setup-tensorflow.sh; then
  # shellcheck disable=SC1091
  source "${XDG_CACHE_HOME:-$HOME/.cache}/zelvane/tensorflow.env"
else
  echo "test: TensorFlow set-up failed; the classifier tests will skip" >&2
fi

bash scripts/build.sh
# A failing test is run once more before it counts: the real-window tests share two cores
# with each other, and a window that is late to start is not a fault of the program.
ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2

# The Slurm recipe of docs/scale.md on a private one-node cluster, with the package
# installed (about a minute once the build is done).
bash scripts/test-slurm.sh

# Memory-safety run: the native tests that need no window, again under AddressSanitizer
# and UndefinedBehaviorSanitizer (only their targets are built).
asan_targets=$(for f in tests/core/*_test.cpp tests/platform/*_test.cpp tests/app/*_test.cpp; do basename "$f" .cpp; done)
ZELVANE_BUILD_DIR=build-asan ZELVANE_TARGETS="$asan_targets" \
  bash scripts/build.sh -DZELVANE_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -R '^(core|platform|app)\.'
