#!/bin/sh
# /init of the guest that scripts/test-drivers.sh boots. Brings up one serial
# driver (qboot=uart: the 8250 on ttyS1; qboot=ftdi: ftdi_sio on ttyUSB0),
# runs quillan on it against quillan-board on the host and reports on the
# console, one line each (qboot=ports: the 8250 and two FTDI adapters, found
# by what they are and updated one after the other, then all three at once):
#   @@ PASS <case>          @@ FAIL <case>: <why>       @@ SKIP <case>: <why>
#   @@ KERNEL <line>        @@ UNPLUG (asks the host to pull the adapter)
#   @@ END                  then powers off.
# Kernel parameters qboot, qsize (image size) and qlat (1: quillan sets the
# low-latency flag) arrive as environment variables.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
cd /tmp || exit 1

image=/root/image.bin
size=${qsize:-40960}

pass() { echo "@@ PASS $*"; }
skip() { echo "@@ SKIP $*"; }
fail() {
  echo "@@ FAIL $*"
  [ -n "${log:-}" ] && [ -f "$log" ] && tr '\r' '\n' <"$log" | grep -v '^$' | tail -n 8 | sed 's/^/@@   | /'
}
# Centiseconds since boot.
now_cs() {
  read -r up _ </proc/uptime
  echo $((${up%.*} * 100 + 1${up#*.} - 100))
}
# wait_for TEXT FILE [TENTHS]: until FILE holds TEXT.
wait_for() {
  i=0
  while [ "$i" -lt "${3:-100}" ]; do
    grep -q "$1" "$2" 2>/dev/null && return 0
    usleep 100000
    i=$((i + 1))
  done
  return 1
}

# The unprivileged user, in the group that owns the serial devices.
echo 'root:x:0:0:root:/root:/bin/sh' >/etc/passwd
echo 'tester:x:1000:1000:tester:/tmp:/bin/sh' >>/etc/passwd
printf 'root:x:0:\ndialout:x:20:tester\ntester:x:1000:\n' >/etc/group

# update_case CASE PORT DEV [IMAGE]: a verified update through -p PORT, which
# must open DEV; the host compares the board's flash afterwards.
update_case() {
  log=/tmp/update-$(echo "$2" | tr ':/' '--').out
  quillan -p "$2" -r "${4:-$image}" -v >"$log" 2>&1
  st=$?
  if { [ "$st" -eq 1 ] || [ "$st" -eq 2 ]; } && grep -q "Serial Config: $3 115200 8N1" "$log" &&
    grep -q 'new firmware updated OK' "$log" && grep -q 'Verify OK' "$log"; then
    pass "$1"
  else
    fail "$1: status $st"
  fi
}

load_usb_serial() {
  while read -r m; do
    insmod "/lib/modules/$m.ko" || echo "@@ FAIL insmod $m"
  done </lib/modules/order
}

# --- qboot=ports: --list-ports, the selectors, an update of every board
ports_cases() {
  load_usb_serial
  i=0
  while { [ ! -e /dev/ttyUSB0 ] || [ ! -e /dev/ttyUSB1 ]; } && [ "$i" -lt 150 ]; do usleep 100000; i=$((i + 1)); done
  dmesg | grep -E 'ttyS1|FTDI|ttyUSB' | sed 's/^/@@ KERNEL /'
  log=/tmp/list.out
  quillan --list-ports >"$log" 2>&1
  st=$?
  tr -d '\r' <"$log" | sed 's/^/@@   | /'
  # The adapter's tty for a serial number, as the listing shows it.
  dev_of() { sed -n "s|^\(/dev/ttyUSB[0-9]*\) .*  $1  .*|\1|p" "$log"; }
  q1=$(dev_of QA0001)
  q2=$(dev_of QA0002)
  if [ "$st" -eq 0 ] && [ "$(tail -n +2 "$log" | cut -d' ' -f1 | paste -sd' ')" = "/dev/ttyS0 /dev/ttyS1 /dev/ttyUSB0 /dev/ttyUSB1" ] &&
    grep -qE '^/dev/ttyS1 +[a-z0-9_]+ +- +- +- +-$' "$log" &&
    grep -qE '^/dev/ttyUSB[01] +ftdi_sio +0403:6001 +QA0001 +QEMU +QEMU USB SERIAL$' "$log" &&
    grep -qE '^/dev/ttyUSB[01] +ftdi_sio +0403:6001 +QA0002 +QEMU +QEMU USB SERIAL$' "$log" &&
    [ -n "$q1" ] && [ -n "$q2" ] && [ "$q1" != "$q2" ]; then
    pass "ports --list-ports: ttyS1, and 0403:6001 QA0001 on $q1, QA0002 on $q2"
  else
    fail "ports --list-ports: status $st"
  fi

  log=/tmp/several.out
  quillan -p usb:0403:6001 >"$log" 2>/tmp/several.err
  st=$?
  cat /tmp/several.err >>"$log"
  if [ "$st" -eq 3 ] && [ "$(cat /tmp/several.err)" = "2 serial ports match usb:0403:6001; pick one by its serial number:
  $q1  usb:0403:6001:QA0001  QEMU USB SERIAL
  $q2  usb:0403:6001:QA0002  QEMU USB SERIAL" ] && ! grep -q 'Serial Config' "$log"; then
    pass "ports -p usb:0403:6001 matches two: status 3, both named"
    tr -d '\r' <"$log" | grep -v '^$' | sed 's/^/@@   | /'
  else
    fail "ports -p usb:0403:6001 matches two: status $st"
  fi

  # One update per board, one after the other, with the first half of the
  # image only; then one run updates all three at once with the whole image,
  # which the host finds in each board's flash only if that run wrote it.
  half=/tmp/half.bin
  dd if="$image" of="$half" bs=1024 count=$((size / 2048)) 2>/dev/null
  for target in COM2:/dev/ttyS1 usb:0403:6001:QA0001:$q1 usb-serial:QA0002:$q2; do
    sel=${target%:*}
    dev=${target##*:}
    update_case "ports update -p $sel -v (on $dev)" "$sel" "$dev" "$half"
  done

  log=/tmp/at-once.out
  quillan -r "$image" -v -p usb:0403:6001:QA0001,COM2 -p usb-serial:QA0002 >"$log" 2>/tmp/at-once.err
  st=$?
  cat /tmp/at-once.err >>"$log"
  b1=${q1#/dev/}
  b2=${q2#/dev/}
  # Every line behind one of the three names, each board's update complete,
  # one summary row each, and the common status.
  lines=/tmp/at-once.lines
  tr '\r' '\n' <"$log" >"$lines"
  strays=$(sed -n '/^Firmware update utility/,/^Summary:$/p' "$lines" |
    grep -v -e '^$' -e '^Firmware update utility' -e '^Summary:$' -e "^\[$b1\] " -e "^\[$b2\] " -e '^\[ttyS1\] ' | wc -l)
  ok=1
  for b in "$b1:$q1" "$b2:$q2" ttyS1:/dev/ttyS1; do
    n=${b%%:*}
    grep -q "^\[$n\] Serial Config: ${b#*:} 115200 8N1" "$lines" && grep -q "^\[$n\] new firmware updated OK" "$lines" &&
      grep -qE "^$n +[^ ].* [0-9]+ +[0-9.]+ s +[0-9]+ +[12] +updated\$" "$lines" || ok=0
  done
  if { [ "$st" -eq 1 ] || [ "$st" -eq 2 ]; } && [ "$ok" -eq 1 ] && [ "$strays" -eq 0 ] && [ ! -s /tmp/at-once.err ] &&
    grep -qE "^All 3 boards ended with status $st; exit status $st\$" "$lines"; then
    pass "ports update of all three at once (-p usb:0403:6001:QA0001,COM2 -p usb-serial:QA0002 -r -v): status $st"
    tr -d '\r' <"$log" | sed -n '/^Summary:$/,$p' | sed 's/^/@@   | /'
  else
    fail "ports update of all three at once: status $st, $strays lines without a port's name"
  fi
}

case "${qboot:-}" in
ports)
  ports_cases
  echo "@@ END"
  sync
  poweroff -f
  ;;
uart)
  dev=/dev/ttyS1 name=COM2
  pattern='serial8250|16550|ttyS1'
  ;;
ftdi)
  dev=/dev/ttyUSB0 name=ttyUSB0
  pattern='ftdi_sio|ttyUSB|usbserial|xhci_hcd|Detected FT'
  load_usb_serial
  i=0
  while [ ! -e "$dev" ] && [ "$i" -lt 100 ]; do usleep 100000; i=$((i + 1)); done
  ;;
*)
  echo "@@ FAIL boot: no qboot given"
  echo "@@ END"
  poweroff -f
  ;;
esac
dmesg | grep -E "$pattern" | sed 's/^/@@ KERNEL /'
if [ ! -e "$dev" ]; then
  fail "$qboot: $dev did not appear"
  echo "@@ END"
  poweroff -f
fi
chgrp dialout "$dev"
chmod 0660 "$dev"
settings() { stty -a -F "$dev" 2>/dev/null; }
before=$(settings)

# --- a verified update; the host compares the board's flash afterwards
update_case "$qboot update -p $name -v" "$name" "$dev"
if [ "$(settings)" = "$before" ]; then pass "$qboot stty after update"; else fail "$qboot stty after update"; fi

# --- a read-out of the image; the FTDI adapter takes 921600 baud
rate=115200
[ "$qboot" = ftdi ] && rate=921600
log=/tmp/readout.out
rm -f /tmp/read.bin
quillan -p "$name" -b "$rate" -w /tmp/read.bin -l "$size" >"$log" 2>&1
st=$?
if [ "$st" -eq 0 ] && grep -q "Serial Config: $dev $rate 8N1" "$log" && cmp -s /tmp/read.bin "$image"; then
  pass "$qboot read-out -b $rate"
else
  fail "$qboot read-out -b $rate: status $st"
fi
if [ "$(settings)" = "$before" ]; then pass "$qboot stty after read-out"; else fail "$qboot stty after read-out"; fi

# --- rates the 16550 (base 115200) cannot make are refused, naming what it kept
if [ "$qboot" = uart ]; then
  for r in 921600 460800 256000 230400 128000; do
    log=/tmp/rate-$r.out
    quillan -p "$name" -b "$r" >"$log" 2>&1
    st=$?
    if [ "$st" -eq 3 ] && grep -q "$r" "$log" && grep -q 'offers 9600' "$log" &&
      grep -q 'Could not init local system' "$log" && ! grep -q 'Serial Config' "$log" &&
      [ "$(settings)" = "$before" ]; then
      pass "$qboot -b $r refused"
      [ "$r" = 921600 ] && tr -d '\r' <"$log" | sed 's/^/@@   | /'
    else
      fail "$qboot -b $r refused: status $st"
    fi
  done
fi

# --- a serving quillan holds the port; keys come from a fifo on fd 3
hold_start() {
  rm -f /tmp/keys /tmp/hold.out
  mkfifo /tmp/keys
  quillan -p "$name" -s </tmp/keys >/tmp/hold.out 2>&1 &
  holder=$!
  exec 3>/tmp/keys
  wait_for 'Serial Config' /tmp/hold.out 100
}
hold_end() {
  exec 3>&-
  wait "$holder"
}

if hold_start; then
  log=/tmp/busy-root.out
  quillan -p "$name" >"$log" 2>&1
  st=$?
  if [ "$st" -eq 3 ] && grep -q 'Could not open Comport' "$log" &&
    grep -q "^The port is in use by process $holder (quillan)\$" "$log"; then
    pass "$qboot busy port as root, the holder named"
  else
    fail "$qboot busy port as root: status $st"
  fi
  log=/tmp/busy-user.out
  su -s /bin/sh tester -c "quillan -p $name" >"$log" 2>&1
  st=$?
  if [ "$st" -eq 3 ] && grep -q 'Could not open Comport' "$log" &&
    grep -q "^The port is in use by process $holder (quillan)\$" "$log"; then
    pass "$qboot busy port as user, the holder named"
  else
    fail "$qboot busy port as user: status $st"
  fi
  printf q >&3
  hold_end
  st=$?
  log=/tmp/hold.out
  if [ "$st" -eq 0 ] && [ "$(settings)" = "$before" ]; then pass "$qboot quit key"; else fail "$qboot quit key: status $st"; fi
else
  log=/tmp/hold.out
  fail "$qboot holder did not start"
fi
# The same user opens the free port: the refusals above were the lock, not access.
if su -s /bin/sh tester -c "stty -F $dev >/dev/null"; then pass "$qboot free port as user"; else fail "$qboot free port as user"; fi

# Each signal reaches a foreground run, as from a terminal: a job that a script
# puts in the background (&) starts with SIGINT and SIGQUIT ignored, and keeps them so.
for sig in INT:130 TERM:143 HUP:129 QUIT:131; do
  log=/tmp/hold.out
  rm -f "$log"
  (wait_for 'Waiting for incoming connection' "$log" 100 && kill -"${sig%:*}" "$(pidof quillan)") &
  quillan -p "$name" -s </dev/null >"$log" 2>&1
  st=$?
  wait $!
  if [ "$st" -eq "${sig#*:}" ] && [ "$(settings)" = "$before" ]; then
    pass "$qboot SIG${sig%:*} restores the port"
  else
    fail "$qboot SIG${sig%:*} restores the port: status $st"
  fi
done

# --- the low-latency flag, visible through the FTDI driver's latency timer
if [ "$qboot" = ftdi ]; then
  lt=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer
  if [ "${qlat:-0}" != 1 ]; then
    skip "ftdi low-latency flag: quillan does not set it (latency_timer $(cat "$lt" 2>/dev/null || echo absent))"
  elif [ ! -r "$lt" ]; then
    fail "ftdi low-latency flag: no $lt"
  else
    idle=$(cat "$lt")
    log=/tmp/hold.out
    if hold_start; then
      during=$(cat "$lt")
      printf q >&3
      hold_end
      after=$(cat "$lt")
      if [ "$during" = 1 ] && [ "$after" = "$idle" ] && [ "$idle" != 1 ]; then
        pass "ftdi low-latency flag during the run ($idle -> $during -> $after ms)"
      else
        fail "ftdi low-latency flag: latency_timer $idle -> $during -> $after"
      fi
    else
      fail "ftdi low-latency flag: holder did not start"
    fi
  fi

  # --- the adapter pulled out in the middle of a long read-out
  log=/tmp/unplug.out
  quillan -p "$name" -w /tmp/big.bin -g 0x08000000 -l 1048576 >"$log" 2>&1 &
  reader=$!
  if wait_for 'bytes read' "$log" 100; then
    echo "@@ UNPLUG"
    asked=$(now_cs) gone='' ended=''
    i=0
    while [ "$i" -lt 3000 ]; do
      [ -z "$gone" ] && [ ! -e "$dev" ] && gone=$(now_cs)
      if ! kill -0 "$reader" 2>/dev/null; then
        ended=$(now_cs)
        break
      fi
      usleep 10000
      i=$((i + 1))
    done
    [ -z "$ended" ] && kill -KILL "$reader"
    # The process may end before the device node goes.
    [ -z "$gone" ] && gone=$ended
    wait "$reader"
    st=$?
    lines=$(tr '\r' '\n' <"$log" | grep -c -E 'Lost the serial port|Response Timeout|error during reading')
    if [ -n "$gone" ] && [ -n "$ended" ] && [ "$st" -eq 3 ] && [ "$lines" -eq 1 ] &&
      grep -q "Lost the serial port $dev" "$log" && [ $((ended - gone)) -le 200 ]; then
      pass "ftdi adapter removed mid-run: status 3, one line, $(((ended - gone) * 10)) ms after the device went ($(((ended - asked) * 10)) ms after asking the host)"
      tr '\r' '\n' <"$log" | grep -v '^$' | tail -n 3 | sed 's/^/@@   | /'
    else
      fail "ftdi adapter removed mid-run: status $st, $lines lines, gone ${gone:-never}, ended ${ended:-never}"
    fi
  else
    fail "ftdi adapter removed mid-run: the read-out did not start"
    kill -KILL "$reader"
  fi
fi

echo "@@ END"
sync
poweroff -f
