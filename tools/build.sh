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
log=build/build.log
if [ "${NATIVE_SANITIZE:-OFF}" = "ON" ]; then
  where=(--config-settings=build-dir="build/sanitize/{wheel_tag}"
         --no-deps --upgrade --target build/sanitize/site)
  log=build/sanitize/build.log
fi
mkdir -p "$(dirname "$log")"
echo "building with $CMAKE_BUILD_PARALLEL_LEVEL jobs (whole output in $log)"
# A clean build takes minutes: pip -v streams the build's output, of which only the build
# steps and Ninja's [n/N] lines are shown as they come; the rest is shown if the build fails.
progress='^ *(\*\*\* |\[[0-9]+/[0-9]+\] )'
status=0
PYTHONUNBUFFERED=1 "$PY" -m pip install -v --no-build-isolation \
  --config-settings=cmake.define.NATIVE_BUILD_TESTS="${NATIVE_BUILD_TESTS:-OFF}" \
  --config-settings=cmake.define.NATIVE_WERROR="${NATIVE_WERROR:-OFF}" \
  --config-settings=cmake.define.NATIVE_SANITIZE="${NATIVE_SANITIZE:-OFF}" \
  "${where[@]}" . 2>&1 | tee "$log" | sed -nu -E "s#$progress#  \1#p" || status=$?
if [ "$status" -ne 0 ]; then
  grep -Ev "$progress" "$log" >&2 || true
  echo "the build failed (exit status $status); whole output in $log" >&2
  exit "$status"
fi
