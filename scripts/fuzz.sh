#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, ASan + UBSan) and runs each for a
# bounded time from the corpus in fuzz/corpus/<target>/. Any crash, leak or
# sanitizer report fails the run; the input that caused it is left in
# build-fuzz/artifacts/.
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_TARGETS   targets to run (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLAN_SETUP_EXTRA="clang libclang-rt-14-dev ${QUILLAN_SETUP_EXTRA:-}" bash scripts/setup.sh

seconds=${FUZZ_SECONDS:-60}
targets=(${FUZZ_TARGETS:-fuzz_frame fuzz_serve fuzz_options fuzz_image fuzz_telnet})

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
root=$(pwd)
artifacts=$root/build-fuzz/artifacts
mkdir -p "$artifacts"
for t in "${targets[@]}"; do
  echo "== fuzzing $t for ${seconds}s"
  # New inputs go to a scratch corpus; the repository's corpus is only read.
  found=$root/build-fuzz/corpus/$t
  rm -rf "$found" && mkdir -p "$found"
  if ! "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$found" "$root/fuzz/corpus/$t" >"build-fuzz/$t.log" 2>&1; then
    tail -n 60 "build-fuzz/$t.log"
    echo "fuzz: $t FAILED (input in $artifacts/)"
    exit 1
  fi
  grep -E "^stat::number_of_executed_units|^Done" "build-fuzz/$t.log" || true
done
echo "fuzz: ${#targets[@]} targets clean"
