#!/usr/bin/env bash
# The library as another program uses it from the Debian packages: unpacks
# libquillan1 and libquillan-dev into a scratch root, builds examples/
# against them with find_package(quillan) and with pkg-config (which links
# the shared library), and updates a quillan-board with each. The programs
# run as on a machine with the packages installed: the scratch root's
# library folder laid over the system's in a mount namespace of their own,
# no LD_LIBRARY_PATH, no run path.
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLAN_SETUP_EXTRA="pkg-config dpkg-dev ${QUILLAN_SETUP_EXTRA:-}" bash scripts/setup.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target installable
work=build/library-check
rm -rf "$work" && mkdir -p "$work"
fail() { echo "library: FAILED, $*" >&2; exit 1; }

(cd build && cpack -G DEB -D CPACK_COMPONENTS_ALL="lib;devel" -B "$PWD/library-check/debs" >library-check/cpack.log 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
root=$(realpath "$work")/root
for deb in "$work"/debs/libquillan1_*.deb "$work"/debs/libquillan-dev_*.deb; do
  [ -f "$deb" ] || fail "cpack made no $deb"
  dpkg-deb -x "$deb" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch

cmake -S examples -B "$work/example" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_BUILD_TYPE=Release >"$work/example.log"
cmake --build "$work/example" >>"$work/example.log" 2>&1 || { cat "$work/example.log"; fail "the example did not build"; }
echo "== example built with find_package(quillan CONFIG)"
pc() { PKG_CONFIG_LIBDIR="$root$libdir/pkgconfig" pkg-config "$@"; }
# shellcheck disable=SC2046
g++ -O2 -Wall -Wextra -Werror examples/update_board.cpp -o "$work/update_board_pc" $(pc --cflags --libs quillan) ||
  fail "the example did not build with pkg-config"
readelf -d "$work/update_board_pc" | grep -q 'Shared library: \[libquillan.so.1\]' || fail "not linked to libquillan.so.1"
! readelf -d "$work/update_board_pc" | grep -q -E 'RPATH|RUNPATH' || fail "the pkg-config build has a run path"
echo "== example built with pkg-config, linked to libquillan.so.1"

# PROGRAM ARGS...: runs PROGRAM with the unpacked library where the system's loader looks.
installed() {
  local as_root=(--mount)
  [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user --mount)
  env -u LD_LIBRARY_PATH unshare "${as_root[@]}" sh -c 'mount -t overlay overlay -o "lowerdir=$1:$2" "$2" && shift 2 && exec "$@"' \
    sh "$root$libdir" "$libdir" "$@"
}

bash scripts/sample_image.sh 5000 "$work/fw.bin" 7
objcopy -I binary -O ihex --change-addresses 0x08010200 "$work/fw.bin" "$work/fw.hex"
for program in "$work/example/update_board" "$work/update_board_pc"; do
  rm -f "$work/flash.bin" "$work/board.in" "$work/board.out"
  mkfifo "$work/board.in"
  build/sim/quillan-board --flash "$work/flash.bin" --state app --reboot-ms 5 <"$work/board.in" >"$work/board.out" &
  board_pid=$!
  exec 3>"$work/board.in"
  port=''
  for _ in $(seq 100); do
    port=$(head -n 1 "$work/board.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || fail "the board did not start"
  status=0
  installed "$program" "$port" "$work/fw.hex" >"$work/example.out" 2>&1 || status=$?
  exec 3>&-
  wait "$board_pid"
  [ "$status" -eq 0 ] || { cat "$work/example.out"; fail "$program ended with $status"; }
  grep -q "5120 of 5120 bytes" "$work/example.out" || { cat "$work/example.out"; fail "no progress shown"; }
  cmp -n 5000 -i "0:$((0x10200))" "$work/fw.bin" "$work/flash.bin" || fail "the board's flash does not hold the image"
  echo "== $(basename "$program") updated the board"
done
echo "library: OK, the library packages unpacked, example built two ways, board updated without LD_LIBRARY_PATH"
