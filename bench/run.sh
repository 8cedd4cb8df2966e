#!/usr/bin/env bash
# Runs every benchmark and prints the tables docs/benchmarks.md shows: download
# efficiency beside the wire bound with turnaround and cost (115200, 921600,
# 921600 with the tool and the board on cores of their own), the download
# beside the bare client replaying its requests, four updates at once, eight
# boards in one run, an idle serving station, file service beside ZMODEM
# (lrzsz), and the codec's micro benchmarks. Arguments go to bench/bench.py: --yardstick-only runs only the
# download beside the bare client, --pairs N sets its runs per row (3);
# --boards-only runs only the 8 boards in one run; --shapes-only only the download
# with -v beside the bare client over bench/paced_link, replies trickled and whole.
# Slow (about fourteen minutes) and not part of CI. Figures depend on the
# machine and on its load: run it on a quiet one.
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLAN_SETUP_EXTRA="libbenchmark-dev lrzsz python3 util-linux ${QUILLAN_SETUP_EXTRA:-}" bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null
python3 bench/bench.py "$@"
