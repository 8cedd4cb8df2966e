#!/usr/bin/env bash
# Runs every benchmark and prints the tables the README shows: download
# efficiency beside the wire bound, turnaround, file service beside ZMODEM
# (lrzsz), cost of a download, and the codec's micro benchmarks.
# Slow (about ten minutes) and not part of CI. Figures depend on the machine
# and on its load: run it on a quiet one.
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLAN_SETUP_EXTRA="libbenchmark-dev lrzsz python3 util-linux ${QUILLAN_SETUP_EXTRA:-}" bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null
python3 bench/bench.py
