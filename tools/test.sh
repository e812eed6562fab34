#!/usr/bin/env bash
# Runs every test: the C++ suite under ctest, again on a pool of 2 threads, then the Python
# suite under pytest. Each step says when it starts; the build shows its progress.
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
steps=5
[ "$sanitize" = ON ] && steps=4
step=0
# The step starting, and the time since the script started.
announce() {
  step=$((step + 1))
  printf '==> [%d/%d] %s (at %d:%02d)\n' "$step" "$steps" "$1" $((SECONDS / 60)) $((SECONDS % 60))
}

announce "set-up: system and Python packages"
tools/setup.sh
if [ "$sanitize" = OFF ]; then
  announce "build: the module and the C++ tests"
else
  announce "build: the module and the C++ tests, with AddressSanitizer and UBSan"
fi
NATIVE_SANITIZE=$sanitize NATIVE_BUILD_TESTS=ON NATIVE_WERROR=ON tools/build.sh

if [ "$sanitize" = OFF ]; then
  build=$(ls -d build/cp*/ | head -n 1)
  announce "C++ tests"
  (cd "$build" && ctest --output-on-failure -j "$(nproc)")
  # Steps cut their work by the pool's threads: a second run on the pool of a 2-CPU machine
  # catches a test that holds only on some counts.
  announce "C++ tests on a pool of 2 threads"
  (cd "$build" && GROUPBY_NUM_THREADS=2 ctest --output-on-failure -j "$(nproc)")
  announce "Python tests"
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
announce "C++ tests"
(cd "$build" && ASAN_OPTIONS=$asan LSAN_OPTIONS=suppressions="$PWD/tools/lsan.supp" \
  ctest --output-on-failure -j "$(nproc)" --timeout 1800)
announce "Python tests"
# The interpreter is not built with the sanitizers: their runtimes are loaded before it, and
# the module from build/sanitize/site before any installed one. CPython leaves memory
# unfreed at exit by design, so leaks are not reported.
(cd tests && LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=$asan:detect_leaks=0 PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" \
  "$PY" -m pytest -q -p no:cacheprovider -rs py "$@")
