#!/usr/bin/env bash
# Builds and installs the extension module into the current Python (pip install .).
# With NATIVE_BUILD_TESTS=ON the same build also compiles the C++ test suite, so the
# computing code is compiled once for both; with NATIVE_WERROR=ON a warning fails the build.
# With NATIVE_SANITIZE=ON everything is built with AddressSanitizer and UndefinedBehavior-
# Sanitizer in build/sanitize/, and the module goes to build/sanitize/site, not the Python's
# own packages: it loads only with the sanitizer runtimes preloaded (tools/test.sh --sanitize).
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
where=()
if [ "${NATIVE_SANITIZE:-OFF}" = "ON" ]; then
  where=(--config-settings=build-dir="build/sanitize/{wheel_tag}"
         --no-deps --upgrade --target build/sanitize/site)
fi
"$PY" -m pip install -q --no-build-isolation \
  --config-settings=cmake.define.NATIVE_BUILD_TESTS="${NATIVE_BUILD_TESTS:-OFF}" \
  --config-settings=cmake.define.NATIVE_WERROR="${NATIVE_WERROR:-OFF}" \
  --config-settings=cmake.define.NATIVE_SANITIZE="${NATIVE_SANITIZE:-OFF}" \
  "${where[@]}" .
