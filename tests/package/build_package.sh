#!/usr/bin/env bash
# Builds the Debian package from an existing build tree and unpacks it into a throw-away
# root, for the package tests: build_package.sh BUILD_DIR OUT_DIR
# Leaves OUT_DIR/zelvane.deb (a link to the package) and OUT_DIR/root.
set -euo pipefail
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
start=$(date +%s)
cpack -G DEB -B "$out/cpack" --config "$build/CPackConfig.cmake" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  exit 1
}
debs=("$out"/cpack/zelvane_*.deb)
[[ -f ${debs[0]} ]] || { echo "cpack wrote no zelvane_*.deb" >&2; exit 1; }
ln -s "cpack/$(basename "${debs[0]}")" "$out/zelvane.deb"
dpkg-deb -x "$out/zelvane.deb" "$out/root"
echo "built and unpacked $(basename "${debs[0]}") ($(du -h "${debs[0]}" | cut -f1)) in $(($(date +%s) - start)) s"
