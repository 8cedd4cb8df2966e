#!/usr/bin/env bash
# Builds and runs every test: once in a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, the library's threaded
# sessions under ThreadSanitizer, then the Debian package (scripts/package.sh),
# the library packages and their example (scripts/test-library.sh), the
# documentation's links and runnable recipes (scripts/check-docs.sh),
# quillan.exe under Wine (scripts/test-windows.sh) and
# quillan on real kernel serial drivers in a QEMU guest
# (scripts/test-drivers.sh). Fails on any failure or report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for preset in default asan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$((jobs * 2))"
done

echo "== tsan build and tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} ctest --preset tsan

echo "== Debian package"
bash scripts/package.sh

echo "== The library packages and their example"
bash scripts/test-library.sh

echo "== The documentation: links, and its runnable recipes in a scratch clone"
bash scripts/check-docs.sh

echo "== Windows build under Wine"
bash scripts/test-windows.sh

echo "== Real serial drivers in a QEMU guest"
bash scripts/test-drivers.sh
