#!/usr/bin/env bash
# Prepares what the classifier tests need, once per machine (idempotent, cached):
#   - a Python virtual environment with tensorflow-cpu from PyPI in
#     ${XDG_CACHE_HOME:-$HOME/.cache}/zelvane/tf-venv
#   - the small saved models of tests/tensorflow/make_models.py in .../zelvane/tf-models
#   - .../zelvane/tensorflow.env with the `export` lines the tests read
#     (ZELVANE_TF_MODELS, ZELVANE_TENSORFLOW_LIB).
# Exits non-zero when something cannot be installed; callers decide whether that matters.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zelvane
venv=$cache/tf-venv
models=$cache/tf-models
envfile=$cache/tensorflow.env
python=${ZELVANE_PYTHON:-python3}
package=${ZELVANE_TENSORFLOW_PACKAGE:-tensorflow-cpu}

mkdir -p "$cache"

# The marker names the package, so asking for another one reinstalls.
if [[ ! -f $venv/.zelvane-installed || $(cat "$venv/.zelvane-installed") != "$package" ]]; then
  echo "setup-tensorflow: installing $package into $venv"
  # Built aside and moved in whole, so an interrupted install never looks complete.
  rm -rf "$venv" "$venv.partial"
  "$python" -m venv "$venv.partial"
  "$venv.partial/bin/python" -m pip install --quiet --disable-pip-version-check "$package"
  echo "$package" >"$venv.partial/.zelvane-installed"
  mv "$venv.partial" "$venv"
else
  echo "setup-tensorflow: $package already installed in $venv"
fi

# The library inside the wheel that exports the TensorFlow C API.
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
lib=""
for name in libtensorflow_cc.so.2 libtensorflow.so.2; do
  if [[ -f $site/tensorflow/$name ]]; then lib=$site/tensorflow/$name; break; fi
done
if [[ -z $lib ]]; then
  echo "setup-tensorflow: no TensorFlow C library found under $site/tensorflow" >&2
  exit 1
fi

# Models are rebuilt whenever the script that makes them changes.
stamp=$(sha256sum "$root/tests/tensorflow/make_models.py" | cut -d' ' -f1)
if [[ ! -f $models/.zelvane-stamp || $(cat "$models/.zelvane-stamp") != "$stamp" ]]; then
  echo "setup-tensorflow: writing test models into $models"
  rm -rf "$models" "$models.partial"
  mkdir -p "$models.partial"
  TF_CPP_MIN_LOG_LEVEL=2 "$venv/bin/python" "$root/tests/tensorflow/make_models.py" "$models.partial"
  echo "$stamp" >"$models.partial/.zelvane-stamp"
  mv "$models.partial" "$models"
else
  echo "setup-tensorflow: test models up to date in $models"
fi

{
  printf 'export ZELVANE_TF_MODELS=%q\n' "$models"
  printf 'export ZELVANE_TENSORFLOW_LIB=%q\n' "$lib"
} >"$envfile"
echo "setup-tensorflow: paths written to $envfile"
