#!/usr/bin/env bash
# Builds the Debian package and tries it as installed: unpacked into a scratch
# root, its quillan shows its usage and updates its quillan-board from an
# Intel HEX image; its manual pages render without a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLAN_SETUP_EXTRA="dpkg-dev groff-base binutils lintian ${QUILLAN_SETUP_EXTRA:-}" bash scripts/setup.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target quillan quillan-board man_pages package_docs
rm -f build/quillan_*.deb
(cd build && cpack -G DEB >cpack.log 2>&1) || { cat build/cpack.log; echo "package: cpack failed" >&2; exit 1; }
deb=$(echo build/quillan_*.deb)
fail() { echo "package: FAILED, $*" >&2; exit 1; }

info=$(dpkg-deb -f "$deb")
echo "$info"
for field in "Package: quillan" "Version: 1.1" "Architecture: $(dpkg --print-architecture)" "Section: electronics" \
    "Maintainer: " "Homepage: " "Description: "; do
  grep -q "^$field" <<<"$info" || fail "no '$field' in the control file"
done
grep -q "^Depends: .*libc6.*libstdc++6" <<<"$info" || fail "Depends lacks libc6 or libstdc++6"

root=build/package-root
rm -rf "$root"
dpkg-deb -x "$deb" "$root"
# lintian's errors are what a distribution would refuse the package for.
lint=$(lintian --fail-on error "$deb" 2>&1) || { echo "$lint"; fail "lintian reports errors"; }
lint=$(grep -v '^running with root privileges' <<<"$lint" || true)
echo "== lintian: no errors${lint:+, these warnings and notes:}"
[ -z "$lint" ] || echo "$lint"
for f in usr/bin/quillan usr/bin/quillan-board usr/share/man/man1/quillan.1.gz usr/share/man/man1/quillan-board.1.gz \
    usr/share/doc/quillan/copyright usr/share/doc/quillan/changelog.gz usr/share/doc/quillan/events.schema.json; do
  [ -f "$root/$f" ] || fail "$f is not in the package"
done
for page in quillan quillan-board; do
  warnings=$(zcat "$root/usr/share/man/man1/$page.1.gz" | groff -ww -z -man 2>&1)
  [ -z "$warnings" ] || fail "$page.1 renders with warnings: $warnings"
done

status=0
out=$("$root/usr/bin/quillan" -h) || status=$?
[ "$status" -eq 1 ] && grep -q "Usage: quillan" <<<"$out" || fail "quillan -h: status $status"
echo "== packaged quillan -h: usage shown, status 1"

work=build/package-run
rm -rf "$work" && mkdir -p "$work"
bash scripts/sample_image.sh 3000 "$work/fw.bin" 5
objcopy -I binary -O ihex --change-addresses 0x08010200 "$work/fw.bin" "$work/fw.hex"
mkfifo "$work/board.in"
"$root/usr/bin/quillan-board" --flash "$work/flash.bin" --reboot-ms 5 <"$work/board.in" >"$work/board.out" &
board_pid=$!
exec 3>"$work/board.in"
port=''
for _ in $(seq 100); do
  port=$(head -n 1 "$work/board.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the packaged board did not start"
status=0
"$root/usr/bin/quillan" -p "$port" -r "$work/fw.hex" -v >"$work/quillan.out" || status=$?
exec 3>&-
wait "$board_pid"
[ "$status" -eq 1 ] || { cat "$work/quillan.out"; fail "the update ended with $status"; }
cmp -n 3000 -i "0:$((0x10200))" "$work/fw.bin" "$work/flash.bin" || fail "the board's flash does not hold the image"
echo "package: OK, $deb ($(stat -c %s "$deb") bytes): quillan -h and an update of the packaged board"
