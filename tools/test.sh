#!/usr/bin/env bash
# Runs every test: the C++ suite under ctest, then the Python suite under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
tools/setup.sh
tools/build.sh

build=build/cpp-tests
cmake -S . -B "$build" -G Ninja -DNATIVE_BUILD_EXTENSION=OFF -DNATIVE_BUILD_TESTS=ON >/dev/null
cmake --build "$build"
(cd "$build" && ctest --output-on-failure -j "$(nproc)")

# Run from outside the source tree so the installed module is the one imported.
(cd tests && "$PY" -m pytest -q -p no:cacheprovider py "$@")
