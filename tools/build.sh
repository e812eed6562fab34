#!/usr/bin/env bash
# Builds and installs the extension module into the current Python (pip install .).
# With NATIVE_BUILD_TESTS=ON the same build also compiles the C++ test suite, so the
# computing code is compiled once for both.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
"$PY" -m pip install -q --no-build-isolation \
  --config-settings=cmake.define.NATIVE_BUILD_TESTS="${NATIVE_BUILD_TESTS:-OFF}" .
