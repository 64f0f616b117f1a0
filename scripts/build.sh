#!/usr/bin/env bash
# Configures and builds into build/ (or $ZELVANE_BUILD_DIR). Extra arguments go to CMake;
# $ZELVANE_TARGETS (space-separated) limits the build to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZELVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" ${ZELVANE_TARGETS:+--target $ZELVANE_TARGETS}
