#!/usr/bin/env bash
# The Windows build under Wine: installs MinGW-w64 and Wine if missing, builds
# quillan.exe (windows preset) and the Linux quillan and quillan-board
# (default preset), then runs quillan.exe against the simulated board and a
# Linux quillan over pseudo-terminals that Wine knows as COM ports.
# Ends with "Wine: N passed, M failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

echo "== Windows build"
QUILLAN_SETUP_EXTRA="g++-mingw-w64-x86-64-posix socat" bash scripts/setup.sh || exit 1
cmake --preset windows >/dev/null || exit 1
cmake --build --preset windows -j "$(nproc)" || exit 1
exe=$root/build-windows/quillan.exe

if ! QUILLAN_SETUP_EXTRA="wine wine64" bash scripts/setup.sh || ! command -v wine >/dev/null ||
  ! command -v wineserver >/dev/null; then
  echo "Wine: SKIPPED, the wine and wine64 packages could not be installed"
  exit 0
fi

# The Linux side: the default preset's build, or QUILLAN_LINUX_BUILD if set.
linux_build=${QUILLAN_LINUX_BUILD:-$root/build}
if [ -z "${QUILLAN_LINUX_BUILD:-}" ]; then cmake --preset default >/dev/null || exit 1; fi
cmake --build "$linux_build" -j "$(nproc)" --target quillan quillan-board || exit 1
linux_quillan=$linux_build/quillan
board=$linux_build/sim/quillan-board

# Headless Wine in a prefix of its own: no display, no Mono or Gecko installer.
WINEPREFIX=$(mktemp -d /tmp/quillan-wine.XXXXXX)
work=$(mktemp -d /tmp/quillan-wine-work.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

started=()  # processes of this script still to stop
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$WINEPREFIX"
  if [ -n "${QUILLAN_WINE_KEEP:-}" ]; then echo "outputs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

passed=0 failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

# check CASE WHAT EXPECTED ACTUAL: exact comparison, differences shown with cat -A.
check() {
  if [ "$3" == "$4" ]; then return 0; fi
  echo "  $1: $2 differs (- expected, + actual):"
  diff <(printf '%s' "$3" | cat -A) <(printf '%s' "$4" | cat -A) | head -20 | sed 's/^/    /'
  return 1
}

# run_exe NAME DIR ARGS...: runs quillan.exe in DIR; output in $work/NAME.{out,err}, status in $status.
run_exe() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && timeout 120 wine "$exe" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err")
  status=$?
}
run_linux() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && timeout 120 "$linux_quillan" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err")
  status=$?
}
# The output file without the trailing-newline loss of $(...).
content() { cat "$1"; printf x; }

# start_board NAME LINK ARGS...: quillan-board with its pty linked at LINK; it
# runs until stop_board closes its standard input, then writes its flash file.
start_board() {
  local name=$1 link=$2
  shift 2
  rm -f "$work/$name.in"
  mkfifo "$work/$name.in"
  "$board" --link "$link" "$@" <"$work/$name.in" >"$work/$name.board" 2>&1 &
  board_pid=$!
  started+=("$board_pid")
  exec {board_fd}>"$work/$name.in"
  for _ in $(seq 100); do
    [ -L "$link" ] && [ -s "$work/$name.board" ] && return 0
    sleep 0.05
  done
  echo "  the board did not start:"
  cat "$work/$name.board"
  return 1
}
stop_board() {
  exec {board_fd}>&-
  wait "$board_pid"
}

# Wine's COM ports: the registry names a path for each; those paths are
# symlinks that each case points at its own line.
echo "== Wine prefix $WINEPREFIX"
wineboot --init >/dev/null 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /t REG_SZ /d "$work/com5" /f >/dev/null &&
  wine reg add 'HKLM\Software\Wine\Ports' /v COM12 /t REG_SZ /d "$work/com12" /f >/dev/null || {
  fail "Wine prefix" "could not map COM5 and COM12"
  echo "Wine: $passed passed, $failed failed"
  exit 1
}
wineserver -k
wineserver -w
# Kept running, so that later starts take a fraction of a second. Its stderr
# goes to a log: it dumps its objects there when a line it holds hangs up.
wineserver -p 2>"$work/wineserver.log"
exe_win=$(winepath -w "$exe" 2>/dev/null)

# --- No port needed -------------------------------------------------------
usage=$("$linux_quillan" -h; printf x)
banner="Firmware update utility v1.1, visit https://quillan.example.org "$'\n\r'

run_exe help "$work" -h
if check help stdout "$usage" "$(content "$work/help.out")" && check help stderr x "$(content "$work/help.err")" &&
  check help status 1 "$status" && [ "$(wc -l <"$work/help.out")" -eq 15 ]; then
  pass "quillan.exe -h"
else fail "quillan.exe -h" "usage text, empty stderr, status 1"; fi

# Rejected command lines: ARGS | stderr | usage follows
while IFS='|' read -r args err with_usage; do
  read -r -a argv <<<"$args"
  run_exe rejected "$work" "${argv[@]}"
  expect_out=x
  [ "$with_usage" = yes ] && expect_out=$usage
  expect_err=${err//@EXE@/$exe_win}$'\n'x
  if check "$args" stdout "$expect_out" "$(content "$work/rejected.out")" &&
    check "$args" stderr "$expect_err" "$(content "$work/rejected.err")" && check "$args" status 1 "$status"; then
    pass "quillan.exe $args rejected"
  else fail "quillan.exe $args rejected" "diagnostic, usage, status 1"; fi
done <<'EOF'
-x|@EXE@: invalid option -- x|yes
-p|@EXE@: option requires an argument -- p|yes
-w out.bin|ERROR: Invalid usage, please specify a length|yes
-r a.bin -w b.bin -l 4|ERROR: Invalid options, can't read & write at the same time|no
EOF

for opt in --help --version; do
  run_exe long "$work" "$opt"
  if check "$opt" stdout "$("$linux_quillan" "$opt"; printf x)" "$(content "$work/long.out")" &&
    check "$opt" stderr x "$(content "$work/long.err")" && check "$opt" status 0 "$status"; then
    pass "quillan.exe $opt"
  else fail "quillan.exe $opt" "as the Linux build prints it, status 0"; fi
done

# The ports Wine maps: the two of the prefix (and the host's own, as COM1...).
run_exe list "$work" --list-ports
listed=$(tail -n +2 "$work/list.out" | cut -d' ' -f1 | paste -sd' ')
if check --list-ports header "PORT " "$(head -c 5 "$work/list.out")" && check --list-ports status 0 "$status" &&
  grep -qE '^COM5 +Serial +- +- +- +-$' "$work/list.out" && grep -qE '^COM12 +Serial +- +- +- +-$' "$work/list.out"; then
  pass "quillan.exe --list-ports (${listed})"
else
  fail "quillan.exe --list-ports" "COM5 and COM12 listed, status 0"
  cat "$work/list.out"
fi

run_exe com9 "$work" -p COM9
failed_out="${banner}Could not init local system, Exiting... !"$'\n\r'"exit done "$'\n\r'x
if check COM9 stdout "$failed_out" "$(content "$work/com9.out")" &&
  check COM9 stderr "Could not open Comport: COM9"$'\n'"No such port; the serial ports present: ${listed// /, }"$'\n'x \
    "$(content "$work/com9.err")" && check COM9 status 3 "$status"; then
  pass "quillan.exe -p COM9 (no such port, the ports present named)"
else fail "quillan.exe -p COM9 (no such port)" "open failure, status 3"; fi

# The Windows build has no ledger: asking for one stops the run before any port opens.
printf 'image' >"$work/fw.bin"
run_exe ledger "$work" -p COM9 -r fw.bin --ledger ledger.db
if check ledger stdout "${banner}exit done "$'\n\r'x "$(content "$work/ledger.out")" &&
  check ledger stderr "This quillan was built without the ledger: --ledger and QUILLAN_LEDGER cannot be used"$'\n'x \
    "$(content "$work/ledger.err")" && check ledger status 3 "$status"; then
  pass "quillan.exe --ledger (refused: no ledger in the Windows build, status 3, no port opened)"
else fail "quillan.exe --ledger" "refused with its line, status 3"; fi

run_exe nousb "$work" -p usb:0403:6001
if check usb stdout "$failed_out" "$(content "$work/nousb.out")" &&
  check usb stderr "No serial port matches usb:0403:6001, and no USB serial port is present"$'\n'x \
    "$(content "$work/nousb.err")" && check usb status 3 "$status"; then
  pass "quillan.exe -p usb:0403:6001 (no USB adapter under Wine)"
else fail "quillan.exe -p usb:0403:6001" "no match, status 3"; fi

# --- quillan-board on COM5 and COM12 ----------------------------------------
# Each run goes once through the Linux quillan and once through quillan.exe,
# each against a board of its own started alike. The .exe must print exactly
# what the Linux build prints, but for the device path in the settings line.
image_size=40960
flash_offset=$((0x08010200 - 0x08000000))
bash scripts/sample_image.sh "$image_size" "$work/image.bin"

# twin_run NAME COM LINK WINPATH "BOARD ARGS" QUILLAN ARGS...: runs in
# $work/NAME-{linux,wine}/ (image.bin is there), boards' flash in
# $work/NAME-{linux,wine}.flash; sets linux_status and wine_status.
twin_run() {
  local name=$1 com=$2 link=$3 winpath=$4 board_args=$5
  shift 5
  read -r -a bargs <<<"$board_args"
  for side in linux wine; do
    mkdir -p "$work/$name-$side"
    cp "$work/image.bin" "$work/$name-$side/"
  done
  start_board "$name-linux" "$work/linux-line" --flash "$work/$name-linux.flash" "${bargs[@]}" || return 1
  run_linux "$name-linux" "$work/$name-linux" -p "$work/linux-line" "$@"
  linux_status=$status
  stop_board
  start_board "$name-wine" "$link" --flash "$work/$name-wine.flash" "${bargs[@]}" || return 1
  run_exe "$name-wine" "$work/$name-wine" -p "$com" "$@"
  wine_status=$status
  stop_board
  expected_out=$(content "$work/$name-linux.out")
  expected_out=${expected_out/"Serial Config: $work/linux-line "/"Serial Config: $winpath "}
  check "$name" stdout "$expected_out" "$(content "$work/$name-wine.out")" &&
    check "$name" stderr "$(content "$work/$name-linux.err")" "$(content "$work/$name-wine.err")" &&
    check "$name" status "$linux_status" "$wine_status"
}

if twin_run download COM5 "$work/com5" COM5 "--state app" -r image.bin -v &&
  check download status 1 "$wine_status" &&
  grep -q $'^\rSerial Config: COM5 115200 8N1$' "$work/download-wine.out" &&
  cmp -s -n "$image_size" -i "0:$flash_offset" "$work/image.bin" "$work/download-wine.flash"; then
  pass "quillan.exe -p COM5 -r image.bin -v (verified download, flash holds the image)"
else fail "quillan.exe -p COM5 -r image.bin -v" "output as on Linux, status 1, the image in flash"; fi

# A board whose flash already holds the image; read 1024 bytes from where it starts.
cp "$work/download-wine.flash" "$work/readout-linux.flash"
cp "$work/download-wine.flash" "$work/readout-wine.flash"
head -c 1024 "$work/image.bin" >"$work/image-1024.bin"
if twin_run readout COM5 "$work/com5" COM5 "" -w out.bin -l 1024 -g 0x08010200 &&
  check readout status 0 "$wine_status" && cmp -s "$work/image-1024.bin" "$work/readout-wine/out.bin"; then
  pass "quillan.exe -p COM5 -w out.bin -l 1024 (read-out matches the image)"
else fail "quillan.exe -p COM5 -w out.bin -l 1024" "output as on Linux, status 0, 1024 bytes of the image"; fi

# The event stream on standard output: JSON lines alone there, each ending in
# a bare line feed; the console text on standard error, as the Linux build
# prints it on standard output.
if start_board events "$work/com5" --flash "$work/readout-wine.flash"; then
  mkdir -p "$work/events-wine"
  run_exe events "$work/events-wine" -p COM5 -w out.bin -l 1024 -g 0x08010200 --events -
  stop_board
  expected_err=$(content "$work/readout-linux.out")
  expected_err=${expected_err/"Serial Config: $work/linux-line "/"Serial Config: COM5 "}
  if check events status 0 "$status" && check events stderr "$expected_err" "$(content "$work/events.err")" &&
    ! grep -q $'\r' "$work/events.out" &&
    /usr/bin/python3 tests/events/check_events.py docs/events.schema.json "$work/events.out" >"$work/events.list" &&
    check events "block lines" 8 "$(grep -cx 'block read' "$work/events.list")" &&
    check events "last line" "done 0" "$(tail -n 1 "$work/events.list")" &&
    cmp -s "$work/image-1024.bin" "$work/events-wine/out.bin"; then
    pass "quillan.exe -p COM5 -w out.bin -l 1024 --events - (JSON alone on stdout, console on stderr)"
  else fail "quillan.exe --events -" "valid JSON lines on stdout, the console text on stderr, status 0"; fi
else fail "quillan.exe --events -" "the board did not start"; fi

if twin_run com12 COM12 "$work/com12" '\\.\COM12' "" -b 9600 &&
  grep -qF $'\rSerial Config: \\\\.\\COM12 9600 8N1' "$work/com12-wine.out" &&
  check com12 status 0 "$wine_status"; then
  pass 'quillan.exe -p COM12 (opened as \\.\COM12)'
else fail "quillan.exe -p COM12" 'settings line with \\.\COM12, output as on Linux'; fi

# Two boards at once on COM5 and COM12, a thread each: every line behind its
# port's name, both flashes hold the image, one summary, the common status.
multi_case="quillan.exe -r image.bin -v -p COM5,COM12 (two boards at once)"
if start_board multi-5 "$work/com5" --state app --flash "$work/multi-5.flash"; then
  multi_pid=$board_pid multi_fd=$board_fd
  if start_board multi-12 "$work/com12" --state app --flash "$work/multi-12.flash"; then
    mkdir -p "$work/multi"
    cp "$work/image.bin" "$work/multi/"
    run_exe multi "$work/multi" -r image.bin -v -p COM5,COM12
    stop_board
  fi
  board_pid=$multi_pid board_fd=$multi_fd
  stop_board
  strays=$(tr '\r' '\n' <"$work/multi.out" | sed -n '/^Firmware update utility/,/^Summary:$/p' |
    grep -v -e '^$' -e '^Firmware update utility' -e '^Summary:$' -e '^\[COM5\] ' -e '^\[COM12\] ' | wc -l)
  if check multi status 1 "$status" && check multi stderr x "$(content "$work/multi.err")" && [ "$strays" -eq 0 ] &&
    tr '\r' '\n' <"$work/multi.out" | grep -qx '\[COM5\] Serial Config: COM5 115200 8N1' &&
    tr '\r' '\n' <"$work/multi.out" | grep -qxF '[COM12] Serial Config: \\.\COM12 115200 8N1' &&
    [ "$(tr '\r' '\n' <"$work/multi.out" | grep -cE '^\[COM(5|12)\] new firmware updated OK$')" -eq 2 ] &&
    tr '\r' '\n' <"$work/multi.out" | grep -qx 'All 2 boards ended with status 1; exit status 1' &&
    cmp -s -n "$image_size" -i "0:$flash_offset" "$work/image.bin" "$work/multi-5.flash" &&
    cmp -s -n "$image_size" -i "0:$flash_offset" "$work/image.bin" "$work/multi-12.flash"; then
    pass "$multi_case"
  else fail "$multi_case" "prefixed lines only ($strays others), both flashes hold the image, status 1"; fi
else fail "$multi_case" "the board did not start"; fi

# Wine takes 256000 baud on a pty without complaint and keeps 38400; the
# read-back with GetCommState shows it and the start-up fails.
if start_board rate "$work/com5"; then
  run_exe rate "$work" -p COM5 -b 256000
  stop_board
  if check rate stdout "${banner}Could not init local system, Exiting... !"$'\n\r'"exit done "$'\n\r'x "$(content "$work/rate.out")" &&
    check rate stderr "Could not set 256000 baud on COM5, the driver offers 38400 baud"$'\n'x "$(content "$work/rate.err")" &&
    check rate status 3 "$status"; then
    pass "quillan.exe -p COM5 -b 256000 (the rate Wine kept is read back, status 3)"
  else fail "quillan.exe -p COM5 -b 256000" "refused with the rate offered, status 3"; fi
else fail "quillan.exe -p COM5 -b 256000" "the board did not start"; fi

# --- File service between the platforms ------------------------------------
# A null modem: two ptys joined by socat. Sleepers hold each slave open, so
# that the line stays up while the stations open and close their ends.
socat pty,rawer,link="$work/nm-a" pty,rawer,link="$work/nm-b" 2>"$work/socat.log" &
started+=($!)
for _ in $(seq 100); do
  [ -L "$work/nm-a" ] && [ -L "$work/nm-b" ] && break
  sleep 0.05
done
sleep infinity <>"$work/nm-a" >/dev/null 2>&1 &
started+=($!)
sleep infinity <>"$work/nm-b" >/dev/null 2>&1 &
started+=($!)
ln -sfn "$work/nm-b" "$work/com5"
bash scripts/sample_image.sh 1300 "$work/put.bin" 7  # three chunks
bash scripts/sample_image.sh 3000 "$work/get.bin" 11

# start_server NAME linux|wine PORT DIR: quillan -s (Linux) or quillan.exe -s
# serving DIR; output in $work/NAME.{out,err}.
start_server() {
  local name=$1 kind=$2 port=$3 dir=$4
  mkdir -p "$dir"
  cp "$work/get.bin" "$dir/"
  rm -f "$work/$name.in"
  [ "$kind" = linux ] && mkfifo "$work/$name.in"
  server_kind=$kind
  if [ "$kind" = linux ]; then
    (cd "$dir" && exec "$linux_quillan" -p "$port" -s <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err") &
  else
    # Wine's _kbhit sees no keys from a pipe: this one is ended by Ctrl-C.
    (cd "$dir" && exec wine "$exe" -p "$port" -s </dev/null >"$work/$name.out" 2>"$work/$name.err") &
  fi
  server_pid=$!
  started+=("$server_pid")
  [ "$kind" = linux ] && exec {server_fd}>"$work/$name.in"
  for _ in $(seq 1200); do
    grep -q "Waiting for incoming connection" "$work/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "  the $kind server did not start:"
  cat "$work/$name.out" "$work/$name.err"
  return 1
}
stop_server() {
  if [ "$server_kind" = linux ]; then
    printf q >&"$server_fd"
    exec {server_fd}>&-
  else
    kill -INT "$server_pid"
  fi
  wait "$server_pid"
  server_status=$?
}

# master_ops PREFIX linux|wine PORT DIR: -W put.bin, -R get.bin and -D . as
# master from DIR; output in $work/PREFIX-{W,R,D}.{out,err}, statuses in ops_status.
master_ops() {
  local prefix=$1 kind=$2 port=$3 dir=$4
  mkdir -p "$dir"
  cp "$work/put.bin" "$dir/"
  ops_status=""
  for op in W R D; do
    local arg=put.bin
    [ $op = R ] && arg=get.bin
    [ $op = D ] && arg=.
    if [ "$kind" = linux ]; then run_linux "$prefix-$op" "$dir" -p "$port" -$op $arg
    else run_exe "$prefix-$op" "$dir" -p "$port" -$op $arg; fi
    ops_status+="$status "
  done
}
# same_ops PREFIX_A PREFIX_B PATH_A PATH_B: the two masters printed the same,
# but for the device path; the listing's order is the serving system's own.
same_ops() {
  local a b op
  for op in W R D; do
    a=$(content "$work/$1-$op.out")
    a=${a/"Serial Config: $3 "/"Serial Config: $4 "}
    b=$(content "$work/$2-$op.out")
    if [ $op = D ]; then
      a=$(printf '%s' "$a" | sort)
      b=$(printf '%s' "$b" | sort)
    fi
    check "-$op" stdout "$a" "$b" && check "-$op" stderr "$(content "$work/$1-$op.err")" "$(content "$work/$2-$op.err")" ||
      return 1
  done
}
summary=$'\r\nCRC errors: 0 Timeout errors: 0 Framing errors: 0\r\nclosing...\n\rexit done \n\r'

# quillan.exe as master of a Linux quillan -s; a Linux master does the same first.
if start_server fwd linux "$work/nm-a" "$work/fwd-srv"; then
  master_ops fwd-linux linux "$work/nm-b" "$work/fwd-cli-linux"
  linux_ok=0
  cmp -s "$work/put.bin" "$work/fwd-srv/put.bin" && cmp -s "$work/get.bin" "$work/fwd-cli-linux/get.bin" || linux_ok=1
  rm -f "$work/fwd-srv/put.bin"
  master_ops fwd-wine wine COM5 "$work/fwd-cli-wine"
  stop_server
  if check "Linux master" "statuses" "0 0 0 " "$ops_status" && [ $linux_ok -eq 0 ] &&
    same_ops fwd-linux fwd-wine "$work/nm-b" COM5 &&
    cmp -s "$work/put.bin" "$work/fwd-srv/put.bin" && cmp -s "$work/get.bin" "$work/fwd-cli-wine/get.bin" &&
    grep -q "put.bin" "$work/fwd-wine-D.out" && grep -q "get.bin" "$work/fwd-wine-D.out" &&
    check "Linux server" status 0 "$server_status" &&
    check "Linux server" "end" "$summary" "$(tail -c ${#summary} "$work/fwd.out")"; then
    pass "quillan.exe -W, -R, -D against a Linux quillan -s (files moved, output as on Linux)"
  else fail "quillan.exe -W, -R, -D against a Linux quillan -s" "statuses 0, files equal, output as on Linux"; fi
else fail "quillan.exe -W, -R, -D against a Linux quillan -s" "the server did not start"; fi

# quillan.exe -s serving a Linux master; a Linux quillan -s serves the same first.
if start_server rev-linux linux "$work/nm-b" "$work/rev-srv-linux"; then
  master_ops rev-cli1 linux "$work/nm-a" "$work/rev-cli1"
  stop_server
  linux_status=$server_status
  if start_server rev-wine wine COM5 "$work/rev-srv-wine"; then
    master_ops rev-cli2 linux "$work/nm-a" "$work/rev-cli2"
    stop_server
    expected_out=$(content "$work/rev-linux.out")
    expected_out=${expected_out%"${summary}x"}x
    expected_out=${expected_out/"Serial Config: $work/nm-b "/"Serial Config: COM5 "}
    if check "Linux master" "statuses" "0 0 0 " "$ops_status" && same_ops rev-cli1 rev-cli2 "$work/nm-a" "$work/nm-a" &&
      cmp -s "$work/put.bin" "$work/rev-srv-wine/put.bin" && cmp -s "$work/get.bin" "$work/rev-cli2/get.bin" &&
      grep -q "put.bin" "$work/rev-cli2-D.out" && grep -q "get.bin" "$work/rev-cli2-D.out" &&
      check "Linux server" status 0 "$linux_status" &&
      check "quillan.exe -s" stdout "$expected_out" "$(content "$work/rev-wine.out")" &&
      check "quillan.exe -s" "status after Ctrl-C" 130 "$server_status"; then
      pass "quillan.exe -s serving a Linux quillan -W, -R, -D (files moved, output as on Linux)"
    else fail "quillan.exe -s serving a Linux master" "statuses 0, files equal, output as on Linux, 130 on Ctrl-C"; fi
  else fail "quillan.exe -s serving a Linux master" "quillan.exe -s did not start"; fi
else fail "quillan.exe -s serving a Linux master" "the Linux server did not start"; fi

# quillan.exe -s keeps to the regular files of its folder: a link out, a
# folder link out, a folder, a device name and files of 3 and 4 GiB (sparse);
# a folder reached through an absolute link that stays inside is served.
# (No FIFO: Wine would open it in its server and wait there.)
edge_case="quillan.exe -s: links out and in, folders, device names, 3 and 4 GiB files"
if start_server edge wine COM5 "$work/edge-srv"; then
  mkdir -p "$work/edge-out" "$work/edge-srv/empty" "$work/edge-cli"
  printf 'outside' >"$work/edge-out/victim"
  ln -s "$work/edge-out/victim" "$work/edge-srv/v"
  ln -s "$work/edge-out" "$work/edge-srv/out"
  mkdir -p "$work/edge-srv/sub" "$work/edge-cli/abs"
  printf 'inside' >"$work/edge-srv/sub/in.bin"
  ln -s "$work/edge-srv/sub" "$work/edge-srv/abs"
  truncate -s 3221225472 "$work/edge-srv/big3.bin"
  truncate -s 4294967306 "$work/edge-srv/big4.bin"
  printf 'new' >"$work/edge-cli/v"
  printf 'new' >"$work/edge-cli/nul.txt"
  mkdir -p "$work/edge-cli/out" && printf 'new' >"$work/edge-cli/out/victim"
  edge_statuses=""
  edge_ok=0
  run_linux edge-big4 "$work/edge-cli" -p "$work/nm-a" -R big4.bin
  edge_statuses+="$status "
  grep -q "File does not exist on remote system, ERROR" "$work/edge-big4.out" || edge_ok=1
  for args in "-W v" "-W out/victim" "-M empty" "-W nul.txt"; do
    read -r -a argv <<<"$args"
    run_linux edge-op "$work/edge-cli" -p "$work/nm-a" "${argv[@]}"
    edge_statuses+="$status "
  done
  run_linux edge-abs "$work/edge-cli" -p "$work/nm-a" -R abs/in.bin
  [ "$status" -eq 0 ] && [ "$(cat "$work/edge-cli/abs/in.bin" 2>/dev/null)" = inside ] || edge_ok=1
  # Only the announced size matters here: the fetch is cut short.
  (cd "$work/edge-cli" && timeout 8 "$linux_quillan" -p "$work/nm-a" -R big3.bin </dev/null >"$work/edge-big3.out" 2>&1)
  rm -f "$work/edge-cli/big3.bin"
  grep -q "File exists on remote system with 3221225472 bytes length" "$work/edge-big3.out" || edge_ok=1
  stop_server
  if check "$edge_case" statuses "3 3 3 3 3 " "$edge_statuses" && [ $edge_ok -eq 0 ] &&
    check "$edge_case" victim outside "$(cat "$work/edge-out/victim")" &&
    [ "$(ls "$work/edge-out")" = victim ] && [ -d "$work/edge-srv/empty" ] && [ -L "$work/edge-srv/v" ] &&
    [ ! -e "$work/edge-srv/nul.txt" ] &&
    grep -qF "local file <big4.bin> is too large to serve (4 GiB or more) !" "$work/edge.out" &&
    grep -qF "remote file name <nul.txt> refused !" "$work/edge.out"; then
    pass "$edge_case"
  else fail "$edge_case" "statuses 3, nothing outside changed, 3 GiB announced, 4 GiB refused, abs/in.bin fetched"; fi
else fail "$edge_case" "quillan.exe -s did not start"; fi

# --- A line that goes away ------------------------------------------------
# The other end vanishes, as a pulled adapter does: quillan.exe ends within
# 2 s with one line and status 3, while serving and during an update.
# wait_text FILE TEXT: up to 60 s until FILE holds TEXT.
wait_text() {
  for _ in $(seq 1200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
# lost_end NAME PID: waits for PID (killed after 5 s); checks its end.
lost_end() {
  local name=$1 pid=$2 start i
  start=$(date +%s%N)
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  local ms=$((($(date +%s%N) - start) / 1000000))
  local out
  out=$(content "$work/$name.out")
  check "$name" status 3 "$status" && [ "$ms" -le 2000 ] &&
    [ "$(grep -c "Lost the serial port COM5: " "$work/$name.out")" -eq 1 ] &&
    ! grep -q "Response Timeout" "$work/$name.out" && [[ $out == *$'\n\rexit done \n\rx' ]] || {
    echo "  $name: status $status after $ms ms; output ends:"
    tail -c 300 "$work/$name.out" | cat -A | sed 's/^/    /'
    return 1
  }
}

lost_case="quillan.exe -s: the other end of the line goes away (status 3 within 2 s)"
socat pty,rawer,link="$work/lost-a" pty,rawer,link="$work/lost-b" 2>/dev/null &
lost_socat=$!
started+=("$lost_socat")
for _ in $(seq 100); do
  [ -L "$work/lost-a" ] && [ -L "$work/lost-b" ] && break
  sleep 0.05
done
ln -sfn "$work/lost-b" "$work/com5"
mkdir -p "$work/lost-srv"
(cd "$work/lost-srv" && exec wine "$exe" -p COM5 -s </dev/null >"$work/lost-s.out" 2>"$work/lost-s.err") &
lost_pid=$!
started+=("$lost_pid")
wait_text "$work/lost-s.out" "Waiting for incoming connection"
sleep 0.5
kill "$lost_socat"
if lost_end lost-s "$lost_pid"; then pass "$lost_case"; else fail "$lost_case" "one lost line, status 3, within 2 s"; fi

lost_case="quillan.exe -r: the board goes away during the update (status 3 within 2 s)"
if start_board lost-r "$work/com5" --baud 115200 --flash "$work/lost-r.flash"; then
  mkdir -p "$work/lost-r"
  cp "$work/image.bin" "$work/lost-r/"
  (cd "$work/lost-r" && exec wine "$exe" -p COM5 -r image.bin </dev/null >"$work/lost-r.out" 2>"$work/lost-r.err") &
  lost_pid=$!
  started+=("$lost_pid")
  wait_text "$work/lost-r.out" "Bytes sent: 00000256"
  kill -KILL "$board_pid"
  exec {board_fd}>&-
  wait "$board_pid" 2>/dev/null
  if lost_end lost-r "$lost_pid"; then pass "$lost_case"; else fail "$lost_case" "one lost line, status 3, within 2 s"; fi
else fail "$lost_case" "the board did not start"; fi

echo "Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
