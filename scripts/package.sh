#!/usr/bin/env bash
# Builds the Debian packages (quillan, libquillan1, libquillan-dev,
# python3-quillan) and tries them as installed: lintian reports no error on
# any, the library packages hold what Debian's convention puts in them;
# unpacked into a scratch root, quillan shows its usage and updates its quillan-board from an
# Intel HEX image, the manual pages render without a warning, and the Python
# module of python3-quillan, found by Debian's interpreter there, updates the
# packaged board from a test its pytest plugin serves.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/board.sh
QUILLAN_SETUP_EXTRA="dpkg-dev groff-base binutils lintian ${QUILLAN_SETUP_EXTRA:-}" bash scripts/setup.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target installable
rm -f build/*.deb
(cd build && cpack -G DEB >cpack.log 2>&1) || { cat build/cpack.log; echo "package: cpack failed" >&2; exit 1; }
deb=$(echo build/quillan_*.deb)
pydeb=$(echo build/python3-quillan_*.deb)
libdeb=$(echo build/libquillan1_*.deb)
devdeb=$(echo build/libquillan-dev_*.deb)
fail() { echo "package: FAILED, $*" >&2; exit 1; }
[ -f "$deb" ] && [ -f "$pydeb" ] && [ -f "$libdeb" ] && [ -f "$devdeb" ] || fail "cpack did not make all four packages"

info=$(dpkg-deb -f "$deb")
echo "$info"
for field in "Package: quillan" "Version: 1.1" "Architecture: $(dpkg --print-architecture)" "Section: electronics" \
    "Maintainer: " "Homepage: " "Description: "; do
  grep -q "^$field" <<<"$info" || fail "no '$field' in the control file"
done
grep -q "^Depends: .*libc6.*libstdc++6" <<<"$info" || fail "Depends lacks libc6 or libstdc++6"

pyinfo=$(dpkg-deb -f "$pydeb")
echo "$pyinfo"
py_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
py_next=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % (sys.version_info[0], sys.version_info[1] + 1))')
for field in "Package: python3-quillan" "Version: 1.1" "Section: python" "Description: "; do
  grep -q "^$field" <<<"$pyinfo" || fail "no '$field' in python3-quillan's control file"
done
grep -q "^Depends: .*python3 (>= $py_version~), python3 (<< $py_next)" <<<"$pyinfo" ||
  fail "python3-quillan does not depend on Python $py_version"
grep -q "^Depends: .*quillan (= 1.1)" <<<"$pyinfo" || fail "python3-quillan does not depend on quillan (its fixtures' programs)"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libinfo=$(dpkg-deb -f "$libdeb")
echo "$libinfo"
for field in "Package: libquillan1" "Section: libs" "Depends: .*libc6.*libstdc++6"; do
  grep -q "^$field" <<<"$libinfo" || fail "no '$field' in libquillan1's control file"
done
[ "$(dpkg-deb --ctrl-tarfile "$libdeb" | tar -xO ./shlibs)" = "libquillan 1 libquillan1 (>= 1.1)" ] ||
  fail "libquillan1's shlibs file"
devinfo=$(dpkg-deb -f "$devdeb")
echo "$devinfo"
for field in "Package: libquillan-dev" "Section: libdevel" "Depends: libquillan1 (= 1.1)"; do
  grep -q "^$field" <<<"$devinfo" || fail "no '$field' in libquillan-dev's control file"
done

root=$(pwd)/build/package-root
rm -rf "$root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$pydeb" "$root"
dpkg-deb -x "$libdeb" "$root"
dpkg-deb -x "$devdeb" "$root"
# lintian's errors are what a distribution would refuse the package for.
for package in "$deb" "$pydeb" "$libdeb" "$devdeb"; do
  lint=$(lintian --fail-on error "$package" 2>&1) || { echo "$lint"; fail "lintian reports errors in $package"; }
  lint=$(grep -v '^running with root privileges' <<<"$lint" || true)
  echo "== lintian $(basename "$package"): no errors${lint:+, these warnings and notes:}"
  [ -z "$lint" ] || echo "$lint"
done
pydir=usr/lib/python3/dist-packages
for f in "$pydir/quillan/__init__.py" "$pydir/quillan/__init__.pyi" "$pydir/quillan/pytest_plugin.py" \
    "$pydir/quillan-1.1.dist-info/entry_points.txt" usr/share/doc/python3-quillan/copyright \
    usr/share/doc/python3-quillan/changelog.gz; do
  [ -f "$root/$f" ] || fail "$f is not in python3-quillan"
done
for f in usr/bin/quillan usr/bin/quillan-board usr/bin/quillan-ledger usr/share/man/man1/quillan.1.gz \
    usr/share/man/man1/quillan-board.1.gz usr/share/man/man1/quillan-ledger.1.gz usr/share/doc/quillan/ledger.md \
    usr/share/doc/quillan/copyright usr/share/doc/quillan/changelog.gz usr/share/doc/quillan/events.schema.json; do
  [ -f "$root/$f" ] || fail "$f is not in the package"
done
lib=usr/lib/$multiarch
[ "$(dpkg-deb -c "$libdeb" | awk '{print $6}' | grep -v '/$' | sort | tr '\n' ' ')" = \
  "./$lib/libquillan.so.1 ./$lib/libquillan.so.1.1 ./usr/share/doc/libquillan1/changelog.gz ./usr/share/doc/libquillan1/copyright " ] ||
  fail "libquillan1 holds more or less than the library under its SONAME: $(dpkg-deb -c "$libdeb")"
[ "$(readlink "$root/$lib/libquillan.so.1")" = libquillan.so.1.1 ] || fail "no SONAME link in libquillan1"
readelf -d "$root/$lib/libquillan.so.1.1" | grep -q 'Library soname: \[libquillan.so.1\]' || fail "the library's SONAME"
# Nothing but the public API leaves the library: every exported symbol is in namespace quillan.
outside=$(nm -D --defined-only "$root/$lib/libquillan.so.1.1" | c++filt | awk '{ $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
  grep -v -E '^(typeinfo for |typeinfo name for |vtable for )?quillan::' | grep -v -E '^QUILLAN_' || true)
[ -z "$outside" ] || fail "libquillan exports symbols outside quillan::: $outside"
echo "== libquillan exports only quillan::"
for f in usr/include/quillan/quillan.h "$lib/libquillan.a" "$lib/cmake/quillan/quillanConfig.cmake" \
    "$lib/cmake/quillan/quillanTargets.cmake" "$lib/pkgconfig/quillan.pc" usr/share/doc/libquillan-dev/copyright; do
  [ -f "$root/$f" ] || fail "$f is not in libquillan-dev"
done
[ "$(readlink "$root/$lib/libquillan.so")" = libquillan.so.1 ] || fail "no link-time libquillan.so in libquillan-dev"
for page in quillan quillan-board quillan-ledger; do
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
start_board "$root/usr/bin/quillan-board" "$work" --flash "$work/flash.bin" --reboot-ms 5 ||
  fail "the packaged board did not start"
port=$board_port
status=0
"$root/usr/bin/quillan" -p "$port" -r "$work/fw.hex" -v >"$work/quillan.out" || status=$?
stop_board
[ "$status" -eq 1 ] || { cat "$work/quillan.out"; fail "the update ended with $status"; }
cmp -n 3000 -i "0:$((0x10200))" "$work/fw.bin" "$work/flash.bin" || fail "the board's flash does not hold the image"
echo "== packaged quillan: the packaged board updated from an Intel HEX image"

# The packaged module with Debian's interpreter, from the scratch root only:
# the plugin comes in through its entry point (no -p), the board is the
# packaged one.
cat >"$work/test_packaged.py" <<EOF
import quillan


def test_the_packaged_module_updates_the_packaged_board(quillan_board):
    assert quillan.__file__.startswith("$root/") and quillan._core.__file__.startswith("$root/")
    image = quillan.load_image("$(pwd)/$work/fw.hex")
    assert image.ranges == [(quillan.APP_START, quillan.APP_START + 3072)]
    with quillan.open(quillan_board.port) as board:
        board.update(image, verify=True)
    assert quillan_board.flash(quillan.APP_START, image.size) == image.data
EOF
status=0
(cd "$work" && PYTHONPATH="$root/$pydir" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  --quillan-board="$root/usr/bin/quillan-board" test_packaged.py >pytest.out 2>&1) || status=$?
[ "$status" -eq 0 ] || { cat "$work/pytest.out"; fail "the packaged Python module: pytest ended with $status"; }
echo "== packaged python3-quillan: import quillan from the scratch root, an update through its pytest plugin"
for p in "$deb" "$libdeb" "$devdeb" "$pydeb"; do echo "package: $p ($(stat -c %s "$p") bytes)"; done
echo "package: OK"
