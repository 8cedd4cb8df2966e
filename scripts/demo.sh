#!/usr/bin/env bash
# Builds quillan, starts the simulated board, updates its firmware with a
# sample image (with verify) and checks that the board's flash holds it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

work=build/demo
rm -rf "$work"
mkdir -p "$work"
image=$work/image.bin flash=$work/flash.bin
image_size=40960
flash_offset=$((0x08010200 - 0x08000000))

echo "== sample image: $image ($image_size bytes)"
bash scripts/sample_image.sh "$image_size" "$image"

# The board runs until its standard input ends: a fifo held open by fd 3.
mkfifo "$work/board.in"
build/sim/quillan-board --state app --flash "$flash" --log "$work/board.log" \
  <"$work/board.in" >"$work/board.out" 2>"$work/board.err" &
board_pid=$!
exec 3>"$work/board.in"
stop_board() {
  exec 3>&- || true
  wait "$board_pid" 2>/dev/null || true
}
trap stop_board EXIT

port=''
for _ in $(seq 100); do
  port=$(head -n 1 "$work/board.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  kill -0 "$board_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the board did not start" >&2
  cat "$work/board.err" >&2
  exit 1
fi
echo "== board on $port (application running)"

echo "== build/quillan -p $port -r $image -v"
status=0
build/quillan -p "$port" -r "$image" -v || status=$?
echo "== quillan exit status: $status"

stop_board
trap - EXIT

if [ "$status" -ne 1 ] && [ "$status" -ne 2 ]; then
  echo "demo: FAILED, the update did not complete" >&2
  exit 1
fi
if ! cmp -n "$image_size" -i "0:$flash_offset" "$image" "$flash"; then
  echo "demo: FAILED, the board's flash differs from the image at 0x08010200" >&2
  exit 1
fi
echo "demo: OK, the board's flash holds the $image_size-byte image at 0x08010200"
