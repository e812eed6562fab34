#!/usr/bin/env bash
# Builds and installs the extension module into the current Python (pip install .).
# With NATIVE_BUILD_TESTS=ON the same build also compiles the C++ test suite, so the
# computing code is compiled once for both; with NATIVE_WERROR=ON a warning fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/python.sh
# Some instance files take about 1.5 GiB each to compile: cap the jobs by the memory at hand.
if [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  jobs=$(awk '/MemAvailable/ {print int($2 / 2097152)}' /proc/meminfo)
  [ "$jobs" -lt 1 ] && jobs=1
  [ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)
  export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
fi
"$PY" -m pip install -q --no-build-isolation \
  --config-settings=cmake.define.NATIVE_BUILD_TESTS="${NATIVE_BUILD_TESTS:-OFF}" \
  --config-settings=cmake.define.NATIVE_WERROR="${NATIVE_WERROR:-OFF}" .
