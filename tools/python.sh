# Sourced by the scripts in tools/: sets PY, the Python that builds, tests and benchmarks.
# $PYTHON when set, else python3 -- unless pip may not install into python3 (PEP 668: an
# interpreter its distribution manages, as Debian's own is): then the project venv in .venv,
# which tools/setup.sh makes or repairs. Its bin/ goes first on PATH, as activating it would,
# for the cmake and ctest that pip puts there.
NATIVE_VENV=""
if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
elif python3 -c 'import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(sys.prefix != sys.base_prefix or not os.path.isfile(marker))' 2>/dev/null; then
  NATIVE_VENV=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv
  PY=$NATIVE_VENV/bin/python
  export PATH="$NATIVE_VENV/bin:$PATH"
else
  PY=python3
fi
