#!/usr/bin/env bash
# Runs every test: the C++ suite under ctest, then the Python suite under pytest.
# tools/test.sh --sanitize runs both on a build with AddressSanitizer and UndefinedBehavior-
# Sanitizer (build/sanitize/, see tools/build.sh), where any report fails the run; the tests
# that cannot run there skip themselves with the reason. Other arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/python.sh
sanitize=OFF
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=ON
  shift
fi
tools/setup.sh
NATIVE_SANITIZE=$sanitize NATIVE_BUILD_TESTS=ON NATIVE_WERROR=ON tools/build.sh

if [ "$sanitize" = OFF ]; then
  build=$(ls -d build/cp*/ | head -n 1)
  (cd "$build" && ctest --output-on-failure -j "$(nproc)")
  # Run from outside the source tree so the installed module is the one imported.
  (cd tests && "$PY" -m pytest -q -p no:cacheprovider py "$@")
  exit
fi

build=$(ls -d build/sanitize/cp*/ | head -n 1)
site="$PWD/build/sanitize/site"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
# A request larger than the machine can serve must fail as an allocation (AllocError,
# MemoryError), as it does in the normal build, not stop the run with a report.
asan=allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ASAN_OPTIONS=$asan LSAN_OPTIONS=suppressions="$PWD/tools/lsan.supp" \
  ctest --output-on-failure -j "$(nproc)" --timeout 1800)
# The interpreter is not built with the sanitizers: their runtimes are loaded before it, and
# the module from build/sanitize/site before any installed one. CPython leaves memory
# unfreed at exit by design, so leaks are not reported.
(cd tests && LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=$asan:detect_leaks=0 PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" \
  "$PY" -m pytest -q -p no:cacheprovider -rs py "$@")
