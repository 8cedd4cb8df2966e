#!/usr/bin/env bash
# Builds quillan and the simulated board (nothing else), then updates the
# board's firmware twice: from a raw binary (with verify) and from an Intel HEX
# file of another firmware, and checks after each that the board's flash holds
# it. The tests are scripts/test.sh's job.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/board.sh

bash scripts/setup.sh
start=$(date +%s)
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target quillan quillan-board

work=build/demo
rm -rf "$work"
mkdir -p "$work"
flash=$work/flash.bin
flash_offset=$((0x08010200 - 0x08000000))

# One update of the board (in its application) with IMAGE; OPTIONS go to quillan.
update() {
  local image=$1
  shift
  if ! start_board build/sim/quillan-board "$work" --state app --flash "$flash" --log "$work/board.log"; then
    echo "demo: the board did not start" >&2
    exit 1
  fi
  local port=$board_port
  echo "== board on $port (application running)"
  echo "== build/quillan -p $port -r $image $*"
  local status=0
  build/quillan -p "$port" -r "$image" "$@" || status=$?
  echo "== quillan exit status: $status"
  stop_board || true
  if [ "$status" -ne 1 ] && [ "$status" -ne 2 ]; then
    echo "demo: FAILED, the update did not complete" >&2
    exit 1
  fi
}

# FIRMWARE SIZE: the board's flash holds SIZE bytes of FIRMWARE at 0x08010200.
check_flash() {
  if ! cmp -n "$2" -i "0:$flash_offset" "$1" "$flash"; then
    echo "demo: FAILED, the board's flash differs from $1 at 0x08010200" >&2
    exit 1
  fi
  echo "demo: OK, the board's flash holds the $2-byte firmware of $1 at 0x08010200"
}

binary=$work/image.bin
echo "== sample firmware as a raw binary: $binary (40960 bytes)"
bash scripts/sample_image.sh 40960 "$binary"
update "$binary" -v
check_flash "$binary" 40960

# A second firmware, written as Intel HEX for its place in flash, as a
# firmware build hands it out.
second=$work/second.bin hex=$work/second.hex
bash scripts/sample_image.sh 20000 "$second" 7
objcopy -I binary -O ihex --change-addresses 0x08010200 "$second" "$hex"
echo "== the second firmware as Intel HEX: $hex ($(wc -l <"$hex") records)"
update "$hex"
check_flash "$second" 20000

echo "demo: done in $(($(date +%s) - start)) s after set-up"
