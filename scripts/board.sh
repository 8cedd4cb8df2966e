# Sourced by the scripts that run quillan against a simulated board.
#
# start_board BIN WORK ARGS...: starts quillan-board BIN with ARGS, its
# standard input a fifo held open on fd 3 (the board runs until it ends), its
# output in WORK/board.out and WORK/board.err; sets board_port and board_pid.
# Fails, after showing the board's errors, when no port is announced.
start_board() {
  local bin=$1 work=$2
  shift 2
  rm -f "$work/board.in" "$work/board.out" "$work/board.err"
  mkfifo "$work/board.in"
  "$bin" "$@" <"$work/board.in" >"$work/board.out" 2>"$work/board.err" &
  board_pid=$!
  exec 3>"$work/board.in"
  board_port=''
  for _ in $(seq 100); do
    board_port=$(head -n 1 "$work/board.out" 2>/dev/null || true)
    [ -n "$board_port" ] && return 0
    kill -0 "$board_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/board.err" >&2
  return 1
}

# stop_board: ends the board, which then writes its flash file.
stop_board() {
  exec 3>&-
  wait "$board_pid"
}
