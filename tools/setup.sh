#!/usr/bin/env bash
# Installs what the build, the tests and the benchmark need: Debian packages (oneTBB, Boost,
# GoogleTest) and Python packages. Safe to run again; skips what is already there.
set -euo pipefail

need_apt=()
for pkg in libtbb-dev libboost1.81-dev libgtest-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need_apt+=("$pkg")
done
if ((${#need_apt[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi

PY="${PYTHON:-python3}"
pkgs=(numpy pandas pytest "dask[dataframe]" scikit-build-core ninja cmake)
[ "${1:-}" = "--bench" ] && pkgs+=(polars duckdb)
missing=()
for p in "${pkgs[@]}"; do
  mod="${p//-/_}"
  [ "$p" = "scikit-build-core" ] && mod="scikit_build_core"
  [ "$p" = "dask[dataframe]" ] && mod="dask.dataframe"
  "$PY" -c "import $mod" 2>/dev/null || missing+=("$p")
done
if ((${#missing[@]})); then
  "$PY" -m pip install -q "${missing[@]}"
fi
