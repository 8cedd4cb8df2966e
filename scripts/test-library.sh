#!/usr/bin/env bash
# The library as another program uses it: installs the default build into a
# scratch prefix, builds examples/ against the installed package (CMake
# package config, and pkg-config for the static library), and updates a
# quillan-board from an image file with the example.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/board.sh
QUILLAN_SETUP_EXTRA="pkg-config ${QUILLAN_SETUP_EXTRA:-}" bash scripts/setup.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target quillan_static quillan_shared quillan-board man_pages package_docs
work=build/library-check
rm -rf "$work" && mkdir -p "$work"
prefix=$(realpath "$work")/prefix
fail() { echo "library: FAILED, $*" >&2; exit 1; }

cmake --install build --prefix "$prefix" >"$work/install.log"
for f in include/quillan/quillan.h lib/libquillan.a lib/libquillan.so lib/cmake/quillan/quillanConfig.cmake \
    lib/pkgconfig/quillan.pc; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done

cmake -S examples -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/example.log"
cmake --build "$work/example" >>"$work/example.log" 2>&1 || { cat "$work/example.log"; fail "the example did not build"; }
echo "== example built with find_package(quillan CONFIG)"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
  g++ -O2 -Wall -Wextra -Werror examples/update_board.cpp -o "$work/update_board_pc" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags quillan) \
  "$prefix/lib/libquillan.a" || fail "the example did not build with pkg-config"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --libs quillan | grep -q -- "-lquillan" || fail "pkg-config --libs"
echo "== example built with pkg-config"

bash scripts/sample_image.sh 5000 "$work/fw.bin" 7
objcopy -I binary -O ihex --change-addresses 0x08010200 "$work/fw.bin" "$work/fw.hex"
for program in "$work/example/update_board" "$work/update_board_pc"; do
  rm -f "$work/flash.bin"
  start_board build/sim/quillan-board "$work" --flash "$work/flash.bin" --state app --reboot-ms 5 ||
    fail "the board did not start"
  port=$board_port
  status=0
  "$program" "$port" "$work/fw.hex" >"$work/example.out" 2>&1 || status=$?
  stop_board
  [ "$status" -eq 0 ] || { cat "$work/example.out"; fail "$program ended with $status"; }
  grep -q "5120 of 5120 bytes" "$work/example.out" || { cat "$work/example.out"; fail "no progress shown"; }
  cmp -n 5000 -i "0:$((0x10200))" "$work/fw.bin" "$work/flash.bin" || fail "the board's flash does not hold the image"
  echo "== $(basename "$program") updated the board"
done
echo "library: OK, installed package, example built two ways, board updated"
