# Sourced by the scripts in tools/: sets PY, the Python that builds, tests and benchmarks.
# $PYTHON when set, else python3 -- unless pip may not install into python3 (PEP 668: an
# interpreter its distribution manages, as Debian's own is): then the project venv in .venv,
# which tools/setup.sh makes or repairs. Its bin/ goes first on PATH, as activating it would,
# for the cmake and ctest that pip puts there. The first script to choose exports the choice,
# so the scripts it runs keep it although python3 is then the venv's.
if [ -z "${NATIVE_PY:-}" ]; then
  NATIVE_VENV=""
  NATIVE_PY=${PYTHON:-python3}
  if [ -z "${PYTHON:-}" ] && python3 -c 'import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(sys.prefix != sys.base_prefix or not os.path.isfile(marker))' 2>/dev/null; then
    NATIVE_VENV=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv
    NATIVE_PY=$NATIVE_VENV/bin/python
    PATH="$NATIVE_VENV/bin:$PATH"
  fi
  export NATIVE_PY NATIVE_VENV
fi
PY=$NATIVE_PY
