#!/usr/bin/env bash
# Builds the module and runs the benchmark against pandas, polars and DuckDB. The benchmark
# compiles its floor (bench/floor.cpp, no part of the module) into build/bench/ when missing
# or out of date. Pass --full for the whole set of cases.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/python.sh
tools/setup.sh --bench
tools/build.sh
"$PY" bench/bench_groupby.py "$@"
