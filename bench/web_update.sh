#!/usr/bin/env bash
# The page's 64 KiB update beside the native tool (bench/web_update.mjs):
# builds the default and wasm presets' parts it needs, then measures.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build -j 2 --target quillan quillan-board >/dev/null
cmake --preset wasm >/dev/null
cmake --build build-wasm -j 2 >/dev/null
node bench/web_update.mjs build-wasm/web build "${1:-3}"
