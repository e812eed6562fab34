#!/usr/bin/env bash
# Installs what the build, the tests and the benchmark need: Debian packages (oneTBB, Boost,
# GoogleTest; g++ when there is no C++ compiler; venv and Python headers when the project venv
# is used) and Python packages. Safe to run again; skips what is already there.
set -euo pipefail
source "$(dirname "$0")/python.sh"

apt_pkgs=(libtbb-dev libboost1.81-dev libgtest-dev)
command -v "${CXX:-c++}" >/dev/null || apt_pkgs+=(g++)
[ -n "$NATIVE_VENV" ] && apt_pkgs+=(python3-venv python3-dev)
need_apt=()
for pkg in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need_apt+=("$pkg")
done
if ((${#need_apt[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi

# A venv left without pip (made before python3-venv was there) or whose interpreter went
# away with a Python upgrade is made afresh, from the python3 on the PATH without the venv.
if [ -n "$NATIVE_VENV" ] && ! "$PY" -m pip --version >/dev/null 2>&1; then
  echo "making the project venv in $NATIVE_VENV" >&2
  PATH=${PATH//"$NATIVE_VENV/bin:"/} python3 -m venv --clear "$NATIVE_VENV"
fi

pkgs=(numpy pandas pytest "dask[dataframe]" scikit-build-core ninja cmake)
[ "${1:-}" = "--bench" ] && pkgs+=(polars duckdb)
missing=()
for p in "${pkgs[@]}"; do
  mod="${p//-/_}"
  [ "$p" = "dask[dataframe]" ] && mod="dask.dataframe"
  "$PY" -c "import $mod" 2>/dev/null || missing+=("$p")
done
if ((${#missing[@]})); then
  "$PY" -m pip install -q "${missing[@]}"
fi
