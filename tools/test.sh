#!/usr/bin/env bash
# Runs every test: the C++ suite under ctest, then the Python suite under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/python.sh
tools/setup.sh
NATIVE_BUILD_TESTS=ON NATIVE_WERROR=ON tools/build.sh

build=$(ls -d build/cp*/ | head -n 1)
(cd "$build" && ctest --output-on-failure -j "$(nproc)")

# Run from outside the source tree so the installed module is the one imported.
(cd tests && "$PY" -m pytest -q -p no:cacheprovider py "$@")
