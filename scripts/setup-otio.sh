#!/usr/bin/env bash
# OpenTimelineIO and its Final Cut Pro XML and CMX 3600 adapters (PyPI), in a virtual
# environment of their own under the cache, for the timeline tests that read the written
# files back. Installed once (aside, then moved in whole, so an interrupted install never
# looks complete); later runs find it. Prints the environment's python on success; fails
# saying why otherwise.
set -euo pipefail
packages="opentimelineio==0.18.1 otio-fcpx-xml-adapter==1.0.0 otio-cmx3600-adapter==1.0.0"
venv=${XDG_CACHE_HOME:-$HOME/.cache}/zelvane/otio-venv
if [[ -f $venv/.zelvane-installed && $(cat "$venv/.zelvane-installed") == "$packages" ]]; then
  echo "$venv/bin/python"
  exit 0
fi
mkdir -p "$(dirname "$venv")"
partial=$venv.partial.$$
rm -rf "$partial"
trap 'rm -rf "$partial"' EXIT
if ! python3 -m venv "$partial" >&2; then
  echo "setup-otio: python3 -m venv failed (Debian's python3-venv is needed)" >&2
  exit 1
fi
# shellcheck disable=SC2086
if ! "$partial/bin/python" -m pip install --quiet --disable-pip-version-check $packages >&2; then
  echo "setup-otio: pip could not install $packages" >&2
  exit 1
fi
echo "$packages" >"$partial/.zelvane-installed"
# Another run may have finished first; either environment is complete.
rm -rf "$venv.old"
[[ -e $venv ]] && mv "$venv" "$venv.old"
mv "$partial" "$venv"
rm -rf "$venv.old"
echo "$venv/bin/python"
