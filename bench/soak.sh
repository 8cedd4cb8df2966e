#!/usr/bin/env bash
# The soak over a noisy line: many firmware updates (with and without -v) and
# many puts and gets, each classified as exact success, clean failure or
# wrong outcome. Not part of CI (the test suite runs a short form of it with
# fixed seeds). Builds, then hands its arguments to the soak program:
#   bash bench/soak.sh                        # rates 0, 1e-6, 1e-5, 1e-4; 20 runs of each kind at each
#   bash bench/soak.sh --rates 1e-4 --runs 50 --kinds update,update-v
#   bash bench/soak.sh --kinds put --ber 0.0001 --lose 0.0001 --extra 0.0001 --seed 123 --runs 1   # a replay
# Runs one at a time, so that the times it reports are each run's own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target soak quillan quillan-board >/dev/null
exec build/tests/soak "$@"
