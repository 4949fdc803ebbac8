#!/usr/bin/env bash
# Installs the Python package into a fresh virtual environment and runs its
# tests against a build of the library and of rtkhost-sim:
#   python/run_tests.sh BUILD_DIR [pytest arguments...]
# BUILD_DIR holds lib/librtkhost.so and bin/rtkhost-sim. Uses Debian's
# interpreter and packages only (python3-venv, python3-setuptools,
# python3-pytest, installed with apt-get when missing and run as root); no
# package index is contacted. Run it inside a loopback-only network
# namespace: the tests listen and connect on 127.0.0.1 only.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [pytest arguments...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

library=${RTKHOST_LIBRARY:-$build/lib/librtkhost.so}
sim=${RTKHOST_SIM:-$build/bin/rtkhost-sim}
for f in "$library" "$sim"; do
  if [ ! -e "$f" ]; then
    echo "$0: $f is missing (build the rtkhost and rtkhost-sim targets)" >&2
    exit 1
  fi
done

missing=()
for p in python3 python3-venv python3-setuptools python3-pytest python3-wheel; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A fresh environment each run, seeing Debian's pytest and setuptools; the
# package built from a copy of the sources so that nothing is written into
# the source tree.
work=$build/python-tests
rm -rf "$work"
mkdir -p "$work"
cp -r "$here" "$work/src"
rm -rf "$work/src/build" "$work/src/"*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation --disable-pip-version-check \
  "$work/src"

# The tests import the installed package (not the sources): run them from
# the work directory.
cd "$work"
export RTKHOST_LIBRARY="$library" RTKHOST_SIM="$sim"
exec "$work/venv/bin/python" -m pytest -p no:cacheprovider -q "$here/tests" "$@"
