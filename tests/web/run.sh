#!/usr/bin/env bash
# The web page's test: builds the wasm preset (build-wasm/, incrementally)
# and drives the page in Debian's headless Chromium against the simulated
# board. Skipped (77) where emscripten, Chromium or the test's npm packages
# are absent; scripts/setup.sh installs them.
# Usage: run.sh SOURCE_DIR ARTEFACT_DIR (the screenshot goes there)
set -euo pipefail
src=$1
artefacts=$2
chromium=${QUILLAN_CHROMIUM:-/usr/bin/chromium}
for need in emcc node; do
  command -v "$need" >/dev/null || { echo "skipped: no $need (scripts/setup.sh installs it)"; exit 77; }
done
[ -x "$chromium" ] || { echo "skipped: no $chromium (scripts/setup.sh installs it)"; exit 77; }
[ -d "$src/tests/web/node_modules/playwright-core" ] || { echo "skipped: no playwright-core in tests/web (npm ci there)"; exit 77; }
cd "$src"
cmake --preset wasm >/dev/null
cmake --build build-wasm -j 2 >/dev/null
QUILLAN_CHROMIUM=$chromium node --test-reporter=spec tests/web/page_test.mjs build-wasm/web "$artefacts"
