#!/usr/bin/env bash
# quillan on real kernel serial drivers: a Linux guest under QEMU (TCG) runs a
# static quillan on the 8250 UART (a 16550 on the guest's second serial port)
# and on the FTDI USB-serial driver (QEMU's usb-serial behind an xHCI
# controller), with quillan-board on the host behind each. One boot per
# driver; the guest's cases are in scripts/drivers-guest-init.sh. Ends with
# "drivers: N passed, M failed" and fails when anything failed.
#
# Everything lands in build-drivers/. The Debian kernel is unpacked there
# (apt-get download + dpkg-deb -x), never installed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=$top/build-drivers
mkdir -p "$work"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# --- what the host needs
missing=()
for p in qemu-system-x86 busybox-static; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
kernel=$work/kernel
if [ ${#missing[@]} -gt 0 ] || [ ! -f "$kernel/ready" ]; then
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ ! -f "$kernel/ready" ]; then
  # The versioned image that the meta package points at.
  pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
  [ -n "$pkg" ] || { echo "test-drivers: no kernel image package found" >&2; exit 1; }
  echo "== kernel: $pkg (unpacked, not installed)"
  rm -rf "$kernel"
  mkdir -p "$kernel"
  (cd "$kernel" && apt-get download -q "$pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  deb=$(ls "$kernel"/linux-image-*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "test-drivers: apt-get download $pkg failed" >&2; exit 1; }
  dpkg-deb -x "$deb" "$kernel/root"
  rm -f "$deb"
  touch "$kernel/ready"
fi
vmlinuz=$(ls "$kernel"/root/boot/vmlinuz-* | head -n 1)
moddir=$(ls -d "$kernel"/root/lib/modules/* | head -n 1)

# --- a static quillan for the guest, quillan-board for the host; the
# ledger's libraries come only as shared objects, so the ledger stays out
echo "== static build"
cmake -S "$top" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQUILLAN_WERROR=ON \
  -DCMAKE_EXE_LINKER_FLAGS=-static -DQUILLAN_LEDGER=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" --target quillan quillan-board >/dev/null
board_bin=$work/build/sim/quillan-board

# --- the initramfs
image_size=40960
flash_offset=$((0x08010200 - 0x08000000))
image=$work/image.bin
bash scripts/sample_image.sh "$image_size" "$image" 1303

# Modules in load order: each after the ones its depends= field names.
mod_path() { find "$moddir/kernel" -name "$(echo "$1" | tr _ -).ko" -o -name "$(echo "$1" | tr - _).ko" | head -n 1; }
order=()
add_module() {
  local name=$1 f dep m
  for m in "${order[@]}"; do [ "$m" = "$name" ] && return 0; done
  f=$(mod_path "$name")
  [ -n "$f" ] || { echo "test-drivers: module $name not in $moddir" >&2; exit 1; }
  for dep in $(tr '\0' '\n' <"$f" | sed -n 's/^depends=//p' | tr , ' '); do add_module "$dep"; done
  order+=("$name")
}
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do add_module "$m"; done

ir=$work/initramfs
rm -rf "$ir"
mkdir -p "$ir"/{bin,dev,etc,proc,sys,tmp,root,lib/modules}
chmod 0755 "$ir"
chmod 1777 "$ir/tmp"
cp /bin/busybox "$ir/bin/busybox"
for applet in $(busybox --list); do
  # A link named busybox would replace the binary itself.
  [ "$applet" = busybox ] || ln -s busybox "$ir/bin/$applet"
done
for m in "${order[@]}"; do cp "$(mod_path "$m")" "$ir/lib/modules/$m.ko"; done
printf '%s\n' "${order[@]}" >"$ir/lib/modules/order"
strip -o "$ir/bin/quillan" "$work/build/quillan"
cp "$image" "$ir/root/image.bin"
install -m 0755 scripts/drivers-guest-init.sh "$ir/init"
(cd "$ir" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$work/initramfs.cpio"
echo "== initramfs: $(du -k "$work/initramfs.cpio" | cut -f1) KiB; modules: ${order[*]}"

# Whether this quillan sets the low-latency flag (the FTDI latency case is skipped otherwise).
low_latency=0
grep -rqs TIOCSSERIAL host/ && low_latency=1

passed=0
failed=0
skipped=0

# boot NAME DEVICE-ARGS...: one guest boot with a quillan-board behind each
# pty character device whose id begins with "line" (flash.bin behind "line",
# flash-ID.bin behind any other); each board's flash is compared with the image.
boot() {
  local name=$1
  shift
  local dir=$work/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  mkfifo "$dir/mon.in" "$dir/mon.out"
  local t0=$SECONDS
  qemu-system-x86_64 -accel tcg -nodefaults -no-user-config -display none -no-reboot -S \
    -m 256 -smp 1 -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 qboot=$name qsize=$image_size qlat=$low_latency" \
    -chardev file,id=con,path="$dir/console.log" -serial chardev:con \
    -chardev pipe,id=mon,path="$dir/mon" -mon chardev=mon,mode=readline \
    -chardev pty,id=line "$@" >"$dir/qemu.out" 2>"$dir/qemu.err" &
  local qemu=$!
  cat "$dir/mon.out" >"$dir/monitor.log" &
  local drain=$!
  local wanted ptys='' i
  wanted=$((1 + $(printf '%s\n' "$@" | grep -c '^pty,id=line' || true)))
  for i in $(seq 100); do
    ptys=$(sed -n 's/^char device redirected to \(\/dev\/pts\/[0-9]*\) (label \(line[a-z0-9]*\)).*/\2 \1/p' \
      "$dir/qemu.out" "$dir/qemu.err")
    [ -n "$ptys" ] && [ "$(printf '%s\n' "$ptys" | wc -l)" -ge "$wanted" ] && break
    kill -0 "$qemu" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ptys" ] || [ "$(printf '%s\n' "$ptys" | wc -l)" -lt "$wanted" ]; then
    echo "  FAIL $name: QEMU did not start"
    failed=$((failed + 1))
    cat "$dir/qemu.err" >&2
    kill "$qemu" "$drain" 2>/dev/null || true
    wait "$qemu" "$drain" 2>/dev/null || true
    return 0
  fi
  local boards=() flashes=() label pty suffix
  while read -r label pty; do
    suffix=${label#line}
    suffix=${suffix:+-$suffix}
    "$board_bin" --device "$pty" --flash "$dir/flash$suffix.bin" --log "$dir/board$suffix.log" \
      </dev/null >"$dir/board$suffix.out" 2>"$dir/board$suffix.err" &
    boards+=($!)
    flashes+=("flash$suffix.bin")
  done <<<"$ptys"
  sleep 0.5
  echo cont >"$dir/mon.in"

  # Follow the console until the guest is done; pull the adapter when asked.
  local unplugged=0 deadline=$((SECONDS + 240))
  while kill -0 "$qemu" 2>/dev/null; do
    if [ "$unplugged" -eq 0 ] && grep -q '^@@ UNPLUG' "$dir/console.log" 2>/dev/null; then
      echo "device_del ftdi" >"$dir/mon.in"
      unplugged=1
    fi
    grep -q '^@@ END' "$dir/console.log" 2>/dev/null && break
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "@@ FAIL $name: the guest did not finish within 240 s" >>"$dir/results"
      break
    fi
    sleep 0.1
  done
  # The boards write their flash when stopped; then let the guest power off.
  kill -TERM "${boards[@]}" 2>/dev/null || true
  wait "${boards[@]}" 2>/dev/null || true
  for i in $(seq 100); do
    kill -0 "$qemu" 2>/dev/null || break
    sleep 0.1
  done
  kill "$qemu" 2>/dev/null || true
  wait "$qemu" 2>/dev/null || true
  kill "$drain" 2>/dev/null || true
  wait "$drain" 2>/dev/null || true

  tr -d '\r' <"$dir/console.log" | grep '^@@ ' >>"$dir/results" || true
  local flash
  for flash in "${flashes[@]}"; do
    if cmp -s -n "$image_size" "$image" <(tail -c +$((flash_offset + 1)) "$dir/$flash" 2>/dev/null); then
      echo "@@ PASS $name $flash at 0x10200 holds the image (host)" >>"$dir/results"
    else
      echo "@@ FAIL $name $flash at 0x10200 holds the image (host)" >>"$dir/results"
    fi
  done
  grep -q '^@@ END' "$dir/results" || echo "@@ FAIL $name: the guest did not finish" >>"$dir/results"
  sed -n 's/^@@ KERNEL /  kernel: /p' "$dir/results"
  grep -E '^@@ (PASS|FAIL|SKIP|  \|)' "$dir/results" | sed 's/^@@ /  /'
  passed=$((passed + $(grep -c '^@@ PASS' "$dir/results" || true)))
  failed=$((failed + $(grep -c '^@@ FAIL' "$dir/results" || true)))
  skipped=$((skipped + $(grep -c '^@@ SKIP' "$dir/results" || true)))
  echo "   ($name: $((SECONDS - t0)) s)"
}

echo "== 8250 UART: quillan-board behind the guest's second 16550"
boot uart -serial chardev:line
echo "== FTDI USB-serial: quillan-board behind QEMU's usb-serial on xHCI"
boot ftdi -device qemu-xhci,id=xhci -device usb-serial,id=ftdi,chardev=line
echo "== ports by identity: the 8250 and two FTDI adapters (serial numbers QA0001, QA0002), a board behind each"
boot ports -serial chardev:line -chardev pty,id=lineq1 -chardev pty,id=lineq2 -device qemu-xhci,id=xhci \
  -device usb-serial,id=ftdi1,chardev=lineq1,serial=QA0001 -device usb-serial,id=ftdi2,chardev=lineq2,serial=QA0002

if [ "$skipped" -gt 0 ]; then
  echo "drivers: $passed passed, $failed failed, $skipped skipped"
else
  echo "drivers: $passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
