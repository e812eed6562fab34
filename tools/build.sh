#!/usr/bin/env bash
# Builds and installs the extension module into the current Python (pip install .).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
"$PY" -m pip install -q --no-build-isolation . 
