#!/usr/bin/env python3
"""Runs the benchmarks against the binaries of build-bench/ and prints one
Markdown table per benchmark. Called by bench/run.sh."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
QUILLAN = os.path.join(BUILD, "quillan")
BOARD = os.path.join(BUILD, "sim", "quillan-board")
LINK = os.path.join(BUILD, "bench", "paced_link")
MICRO = os.path.join(BUILD, "bench", "bench_micro")
MEASURE = os.path.join(BUILD, "bench", "run_measured")
BARE = os.path.join(BUILD, "bench", "bare_client")
LEDGER_BENCH = os.path.join(BUILD, "bench", "ledger_bench")
PG_BIN = "/usr/lib/postgresql/15/bin"

IMAGE_BYTES = 128 * 1024
FILE_BYTES = 1024 * 1024
RATES = (115200, 921600)

# The paced line stands in for hardware: real-time priority, where the machine
# allows it, keeps its timing from depending on the machine's load. The board
# runs at normal priority: it spins for the last microseconds of each byte,
# and at real-time priority that would keep the kernel's pty workers off its
# core and hold back the very bytes it times.
RT = ["chrt", "-f", "20"] if shutil.which("chrt") and subprocess.run(
    ["chrt", "-f", "20", "true"], capture_output=True).returncode == 0 else []
# The pinned rows: the tool on one core, the board on the other.
PIN_TOOL = [shutil.which("taskset") or "/usr/bin/taskset", "-c", "0"]  # run_measured does not search PATH
PIN_BOARD = ["taskset", "-c", "1"]


def wire_s(nbytes, baud):
    return nbytes * 10 / baud


SHAPES = ("trickled", "whole")


class PacedLink:
    """Two pty ends joined by bench/paced_link (0: no pacing); `shape` "whole" hands each write over in one piece."""

    def __init__(self, baud, record=None, shape="trickled"):
        self.proc = subprocess.Popen(RT + [LINK] + (["--whole"] if shape == "whole" else []) + [str(baud)] +
                                     ([record] if record else []), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.a = self.proc.stdout.readline().strip()
        self.b = self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


# Where the console goes: /dev/null, or a pipe that another process (cat) reads
# as a terminal, a log collector or CI would (--console-pipe).
CONSOLE_TO_PIPE = False
# With --packet-ms: the boards of the several-board runs hand their replies over in packets, as a USB
# adapter with a latency timer does, rather than each byte as it crosses the line.
BOARD_PACKETS = []


def run_timed(argv, cwd):
    """Runs to the end; wall time, CPU time (user + system), peak RSS in KiB, status."""
    reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL) if CONSOLE_TO_PIPE else None
    p = subprocess.run([MEASURE] + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=reader.stdin if reader else subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if reader:
        reader.stdin.close()
        reader.wait()
    wall, cpu, rss, status = p.stderr.strip().splitlines()[-1].split()
    return float(wall), float(cpu), int(rss), int(status)


def start_board(tmp, extra, pin=()):
    argv = [BOARD, "--flash", os.path.join(tmp, "flash.bin"), "--log", os.path.join(tmp, "board.log"),
            "--reboot-ms", "20"] + extra
    board = subprocess.Popen(list(pin) + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    path = board.stdout.readline().strip()
    return board, path


def stop(proc):
    proc.stdin.close()
    proc.wait(30)


def read_log(path):
    """(t_us, direction, kind, wire bytes) per request and reply in the board's log."""
    events = []
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) < 3 or w[1] not in ("rx", "tx"):
                continue
            length = next(int(x[4:]) for x in w if x.startswith("len="))
            events.append((int(w[0]), w[1], w[2], 10 + length))
    return events


def image_flash_ok(tmp, image):
    with open(os.path.join(tmp, "flash.bin"), "rb") as f:
        flash = f.read()
    start = 0x08010200 - 0x08000000
    return flash[start:start + len(image)] == image


def random_image(n):
    data = bytearray(os.urandom(n))
    for off in range(0, n, 128):  # never a block of 0xFF only, which would not be sent
        data[off] = 0
    return bytes(data)


def block_figures(ev, baud):
    """Block phase beside its wire bound, and the turnarounds, from one board log."""
    blocks = [e for e in ev if e[2] in ("write", "read")]
    # From the first block request's first byte on the line to the last reply's
    # last byte handed over: every block frame crosses the line inside it.
    block_s = (blocks[-1][0] - blocks[0][0]) / 1e6
    block_bound = wire_s(sum(e[3] for e in blocks), baud)
    # Turnaround: a reply's last byte handed over to the next request's first byte on the line.
    gaps = sorted(b[0] - a[0] for a, b in zip(blocks, blocks[1:]) if a[1] == "tx" and b[1] == "rx")
    return block_s, block_bound, gaps


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


def write_image(tmp):
    image = random_image(IMAGE_BYTES)
    with open(os.path.join(tmp, "image.bin"), "wb") as f:
        f.write(image)
    return image


def download(baud, verify, pin=False):
    """quillan -r against the board modelling the line at `baud`: whole run, block phase, turnaround, cost."""
    tmp = tempfile.mkdtemp(prefix="qbench-")
    try:
        image = write_image(tmp)
        board, port = start_board(tmp, ["--baud", str(baud)], PIN_BOARD if pin else [])
        argv = (PIN_TOOL if pin else []) + [QUILLAN, "-p", port, "-b", str(baud), "-r", "image.bin"] + \
            (["-v"] if verify else [])
        wall, cpu, rss, status = run_timed(argv, tmp)
        stop(board)
        ev = read_log(os.path.join(tmp, "board.log"))
        block_s, block_bound, gaps = block_figures(ev, baud)
        return dict(baud=baud, verify=verify, pin=pin, wall=wall, cpu=cpu, rss=rss,
                    ok=status == 1 and image_flash_ok(tmp, image), block_s=block_s, block_bound=block_bound,
                    run_bound=wire_s(sum(e[3] for e in ev), baud), median=statistics.median(gaps),
                    p99=percentile(gaps, 0.99))
    finally:
        shutil.rmtree(tmp)


# Gaps between a reply and the next request longer than this were the tool's
# own pauses (10 ms before a version query, 250 and 550 ms after run-bootloader
# and run-application), which the bare client keeps; shorter ones are its
# turnaround, which the bare client leaves out.
PAUSE_MIN_US = 5000


def record_requests(tmp, argv, script):
    """Runs quillan over an unpaced bench/paced_link that records both lanes, against the board on its
    other end, and writes the bare client's script: per exchange the pause before it, the reply's length
    and the request's bytes. True when the run flashed the image."""
    capture = os.path.join(tmp, "capture.txt")
    link = PacedLink(0, capture)
    board = subprocess.Popen([BOARD, "--device", link.b, "--flash", os.path.join(tmp, "flash.bin"),
                              "--reboot-ms", "20"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    time.sleep(0.3)  # the board flushes the line when it opens it
    _, _, _, status = run_timed([QUILLAN, "-p", link.a] + argv, tmp)
    stop(board)
    link.close()
    exchanges = []  # [first request byte us, request bytes, reply length, last reply byte us]
    with open(capture) as f:
        for line in f:
            t, lane, data = line.split()
            t, data = int(t), bytes.fromhex(data)
            if lane == "0":
                if exchanges and exchanges[-1][2] == 0:
                    exchanges[-1][1] += data
                else:
                    exchanges.append([t, data, 0, t])
            elif exchanges:
                exchanges[-1][2] += len(data)
                exchanges[-1][3] = t
    with open(script, "w") as f:
        for prev, e in zip([None] + exchanges, exchanges):
            gap = e[0] - prev[3] if prev else 0
            f.write(f"{gap if gap >= PAUSE_MIN_US else 0} {e[2]} {e[1].hex()}\n")
    return status == 1


def exchange_span(ev):
    """From the first request's first byte on the line to the last reply's last byte handed over."""
    return (ev[-1][0] - ev[0][0]) / 1e6


def paced_run(tmp, image, baud, argv):
    """One run of `argv` (quillan or the bare client, on the port last) against a fresh board at `baud`."""
    for name in ("flash.bin", "board.log"):
        if os.path.exists(os.path.join(tmp, name)):
            os.remove(os.path.join(tmp, name))
    board, port = start_board(tmp, ["--baud", str(baud)])
    wall, cpu, rss, status = run_timed(argv(port), tmp)
    stop(board)
    ev = read_log(os.path.join(tmp, "board.log"))
    block_s, block_bound, gaps = block_figures(ev, baud)
    return dict(wall=wall, cpu=cpu, status=status, ok=image_flash_ok(tmp, image), block_s=block_s,
                block_bound=block_bound, span=exchange_span(ev), median=statistics.median(gaps), exchanges=len(ev) // 2)


def beside_bare_client(baud, verify, pairs):
    """quillan -r and the bare client replaying its requests, turn about, each against a fresh board at `baud`."""
    tmp = tempfile.mkdtemp(prefix="qbench-")
    try:
        image = write_image(tmp)
        args = ["-b", str(baud), "-r", "image.bin"] + (["-v"] if verify else [])
        script = os.path.join(tmp, "script.txt")
        recorded = record_requests(tmp, args, script) and image_flash_ok(tmp, image)
        q, b = [], []
        for _ in range(pairs):
            r = paced_run(tmp, image, baud, lambda port: [QUILLAN, "-p", port] + args)
            r["ok"] = r["ok"] and r["status"] == 1
            q.append(r)
            r = paced_run(tmp, image, baud, lambda port: [BARE, port, str(baud), script])
            r["ok"] = r["ok"] and r["status"] == 0 and recorded
            b.append(r)
        return q, b
    finally:
        shutil.rmtree(tmp)


def linked_run(tmp, image, baud, shape, argv, strace=None):
    """One run of `argv` (on the port last) over bench/paced_link in `shape` to a fresh unpaced board;
    with `strace` a file, counted by strace -f -c instead of timed."""
    for name in ("flash.bin", "board.log"):
        if os.path.exists(os.path.join(tmp, name)):
            os.remove(os.path.join(tmp, name))
    link = PacedLink(baud, shape=shape)
    board = subprocess.Popen([BOARD, "--device", link.b, "--flash", os.path.join(tmp, "flash.bin"), "--log",
                              os.path.join(tmp, "board.log"), "--reboot-ms", "20"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
    time.sleep(0.3)  # the board flushes the line when it opens it
    # run_measured does not search PATH
    prefix = [shutil.which("strace") or "/usr/bin/strace", "-f", "-c", "-o", strace] if strace else []
    wall, cpu, rss, status = run_timed(prefix + argv(link.a), tmp)
    stop(board)
    link.close()
    ev = read_log(os.path.join(tmp, "board.log"))
    block_s, _, _ = block_figures(ev, baud)
    return dict(wall=wall, cpu=cpu, status=status, ok=image_flash_ok(tmp, image), block_s=block_s,
                exchanges=len(ev) // 2)


def syscalls(path):
    """Calls per system call name from a strace -c summary."""
    counts = {}
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) >= 5 and w[0][0].isdigit() and w[-1] != "total":
                counts[w[-1]] = int(w[3])
    return counts


def shapes_beside_bare_client(baud, shape, pairs, baseline=None):
    """quillan -r -v and the bare client, turn about, over the paced line in `shape`; then one strace run each.
    With `baseline` (another build's quillan) it runs third in each turn, and its runs come back as "base"."""
    tmp = tempfile.mkdtemp(prefix="qbench-")
    try:
        image = write_image(tmp)
        args = ["-b", str(baud), "-r", "image.bin", "-v"]
        script = os.path.join(tmp, "script.txt")
        recorded = record_requests(tmp, args, script) and image_flash_ok(tmp, image)
        tool = (lambda port: [QUILLAN, "-p", port] + args, 1)
        bare = (lambda port: [BARE, port, str(baud), script], 0)
        runs = {"q": [], "b": [], "base": []}
        turn = [("q", tool), ("b", bare)]
        if baseline:
            turn.append(("base", (lambda port: [baseline, "-p", port] + args, 1)))
        for _ in range(pairs):
            for key, (argv, want) in turn:
                r = linked_run(tmp, image, baud, shape, argv)
                r["ok"] = r["ok"] and r["status"] == want and recorded
                runs[key].append(r)
        calls = {}
        for key, (argv, _) in (("q", tool), ("b", bare)):
            trace = os.path.join(tmp, "strace.txt")
            r = linked_run(tmp, image, baud, shape, argv, trace)
            calls[key] = {k: v / r["exchanges"] for k, v in syscalls(trace).items()}
        return runs["q"], runs["b"], calls, runs["base"]
    finally:
        shutil.rmtree(tmp)


def print_shapes(pairs, rates=RATES, baseline=None):
    """quillan -v beside the bare client over bench/paced_link, replies trickled and whole."""
    print(f"| shape | rate | block phase s, quillan | bare client | quillan relative | lowest / highest of {pairs} "
          f"| quillan CPU s | CPU/wall | bare client CPU s | calls per exchange, quillan (ppoll/poll, read, write, "
          f"clock_nanosleep) | bare client | load average | flash ok |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    rows = {}

    def per(c):
        return " / ".join(f"{c.get(k, 0) + (c.get('poll', 0) if k == 'ppoll' else 0):.2f}"
                          for k in ("ppoll", "read", "write", "clock_nanosleep"))

    for shape, baud in ((shape, baud) for shape in SHAPES for baud in rates):
        q, b, calls, base = shapes_beside_bare_client(baud, shape, pairs, baseline)
        ratios = sorted(y["block_s"] / x["block_s"] for x, y in zip(q, b))
        r = dict(ratio=median_of(b, "block_s") / median_of(q, "block_s"),
                 cpu_share=median_of(q, "cpu") / median_of(q, "wall"))
        if base:
            r["base_ratio"] = median_of(b, "block_s") / median_of(base, "block_s")
            r["base_ok"] = all(x["ok"] for x in base)
        rows[(shape, baud)] = r
        print(f"| {shape} | {baud} | {median_of(q, 'block_s'):.3f} | {median_of(b, 'block_s'):.3f} "
              f"| {r['ratio']:.3f} | {ratios[0]:.3f} / {ratios[-1]:.3f} | {median_of(q, 'cpu'):.3f} "
              f"| {r['cpu_share']:.3f} | {median_of(b, 'cpu'):.3f} | {per(calls['q'])} | {per(calls['b'])} "
              f"| {os.getloadavg()[0]:.2f} | {'yes' if all(x['ok'] for x in q + b) else 'NO'} |", flush=True)
    if baseline:
        print(f"\n| shape | rate | quillan relative, this build | the same, the baseline | difference | flash ok |")
        print("|---|---|---|---|---|---|")
        for (shape, baud), r in rows.items():
            print(f"| {shape} | {baud} | {r['ratio']:.3f} | {r['base_ratio']:.3f} | {r['ratio'] - r['base_ratio']:+.3f} "
                  f"| {'yes' if r['base_ok'] else 'NO'} |")
    return rows


class Postgres:
    """A throwaway cluster on 127.0.0.1 at a free port (as the postgres user when run as root), fsync on."""

    def __init__(self):
        import pwd
        import socket
        self.folder = tempfile.mkdtemp(prefix="qbench-pg-")
        os.chmod(self.folder, 0o755)
        self.root = os.geteuid() == 0
        self.user = "postgres" if self.root else pwd.getpwuid(os.geteuid()).pw_name
        if self.root:
            pw = pwd.getpwnam("postgres")
            os.chown(self.folder, pw.pw_uid, pw.pw_gid)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        data = os.path.join(self.folder, "data")
        self._run([f"{PG_BIN}/initdb", "-A", "trust", "-U", self.user, "-D", data])
        self._run([f"{PG_BIN}/pg_ctl", "-w", "-D", data, "-l", os.path.join(self.folder, "log"), "-o",
                   f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1", "start"])
        self.uri = f"postgresql://{self.user}@127.0.0.1:{self.port}/postgres"

    def _run(self, argv):
        if self.root:
            argv = ["runuser", "-u", "postgres", "--"] + argv
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self._run([f"{PG_BIN}/pg_ctl", "-w", "-D", os.path.join(self.folder, "data"), "stop"])
        shutil.rmtree(self.folder, ignore_errors=True)


def eight_boards_wall(baud, extra):
    """Wall time of one quillan run updating 8 fresh paced boards at once with `extra` options."""
    run_dir = tempfile.mkdtemp(prefix="qbench-")
    tmps = [tempfile.mkdtemp(prefix="qbench-") for _ in range(8)]
    try:
        image = write_image(run_dir)
        boards = [start_board(tmp, ["--baud", str(baud)]) for tmp in tmps]
        ports = ",".join(port for _, port in boards)
        wall, _, _, status = run_timed([QUILLAN, "-p", ports, "-b", str(baud), "-r", "image.bin"] + extra, run_dir)
        ok = status == 1
        for tmp, (board, _) in zip(tmps, boards):
            stop(board)
            ok = ok and image_flash_ok(tmp, image)
        return wall, ok
    finally:
        for tmp in tmps + [run_dir]:
            shutil.rmtree(tmp)


def print_ledger(pairs, records=1000):
    """The cost of one record, SQLite and PostgreSQL, and an 8-board update with and without the ledger."""
    print("### The ledger\n")
    pg = Postgres()
    tmp = tempfile.mkdtemp(prefix="qbench-")
    try:
        print(f"| ledger | records | median us | p99 us |")
        print("|---|---|---|---|")
        for name, where in (("SQLite, local file", os.path.join(tmp, "bench.db")), ("PostgreSQL 15, 127.0.0.1", pg.uri)):
            out = subprocess.run([LEDGER_BENCH, where, str(records)], capture_output=True, text=True, check=True).stdout
            median, p99 = out.split()
            print(f"| {name} | {records} | {median} | {p99} |", flush=True)
        variants = (("no ledger", []), ("SQLite", ["--ledger", os.path.join(tmp, "run.db")]), ("PostgreSQL", ["--ledger", pg.uri]))
        walls = {name: [] for name, _ in variants}
        ok = True
        for _ in range(pairs):
            for name, extra in variants:
                wall, good = eight_boards_wall(115200, extra)
                walls[name].append(wall)
                ok = ok and good
        base = sorted(walls["no ledger"])[pairs // 2]
        print(f"\n| 8 boards, 128 KiB each, 115200, one run | wall s (median of {pairs}) | lowest / highest | ÷ no ledger | flash ok |")
        print("|---|---|---|---|---|")
        for name, _ in variants:
            w = sorted(walls[name])
            print(f"| {name} | {w[pairs // 2]:.3f} | {w[0]:.3f} / {w[-1]:.3f} | {w[pairs // 2] / base:.4f} "
                  f"| {'yes' if ok else 'NO'} |", flush=True)
    finally:
        pg.close()
        shutil.rmtree(tmp)


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def print_yardstick(pairs, rates=RATES):
    """The table of quillan beside the bare client; returns its rows by (baud, verify)."""
    print(f"| rate | verify | block phase s, quillan | bare client | quillan relative | lowest / highest of {pairs} "
          f"| turnaround median us, quillan | bare client | all exchanges s, quillan | bare client | quillan relative "
          f"| quillan CPU s | CPU/wall | bare client CPU s | flash ok |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    rows = {}
    for baud, verify in ((baud, verify) for baud in rates for verify in (False, True)):
        q, b = beside_bare_client(baud, verify, pairs)
        ratios = sorted(y["block_s"] / x["block_s"] for x, y in zip(q, b))
        r = dict(ratio=median_of(b, "block_s") / median_of(q, "block_s"),
                 cpu_share=median_of(q, "cpu") / median_of(q, "wall"))
        rows[(baud, verify)] = r
        print(f"| {baud} | {'yes' if verify else 'no'} | {median_of(q, 'block_s'):.3f} "
              f"| {median_of(b, 'block_s'):.3f} | {r['ratio']:.3f} | {ratios[0]:.3f} / {ratios[-1]:.3f} "
              f"| {median_of(q, 'median'):.0f} | {median_of(b, 'median'):.0f} | {median_of(q, 'span'):.3f} "
              f"| {median_of(b, 'span'):.3f} | {median_of(b, 'span') / median_of(q, 'span'):.3f} "
              f"| {median_of(q, 'cpu'):.3f} | {r['cpu_share']:.3f} | {median_of(b, 'cpu'):.3f} "
              f"| {'yes' if all(x['ok'] for x in q + b) else 'NO'} |", flush=True)
    return rows


def print_yardstick_targets(rows):
    print(f"| quillan / bare client, block phase, 115200, without / with `-v` "
          f"| {rows[(115200, False)]['ratio']:.3f} / {rows[(115200, True)]['ratio']:.3f} | >= 0.99 |")
    print(f"| same at 921600 with `-v` | {rows[(921600, True)]['ratio']:.3f} | >= 0.98 |")
    print(f"| quillan CPU time / wall time beside the bare client, 115200 without / with `-v` "
          f"| {rows[(115200, False)]['cpu_share']:.3f} / {rows[(115200, True)]['cpu_share']:.3f} | < 0.05 |")
    print(f"| same at 921600 | {rows[(921600, False)]['cpu_share']:.3f} / {rows[(921600, True)]['cpu_share']:.3f} "
          f"| < 0.05 |")


def print_shape_targets(rows):
    for shape in SHAPES:
        print(f"| quillan / bare client, block phase, `-v`, replies {shape}, 115200 / 921600 "
              f"| {rows[(shape, 115200)]['ratio']:.3f} / {rows[(shape, 921600)]['ratio']:.3f} | >= 0.99 / >= 0.98 |")
        print(f"| same: quillan CPU time / wall time | {rows[(shape, 115200)]['cpu_share']:.3f} / "
              f"{rows[(shape, 921600)]['cpu_share']:.3f} | <= 0.05 |")


def downloads_at_once(count, baud):
    """`count` updates side by side, each against its own board at `baud`: block phase efficiency of each."""
    tmps = [tempfile.mkdtemp(prefix="qbench-") for _ in range(count)]
    try:
        images, boards, runs = [], [], []
        for tmp in tmps:
            images.append(write_image(tmp))
            boards.append(start_board(tmp, ["--baud", str(baud)]))
        for tmp, (_, port) in zip(tmps, boards):
            runs.append(subprocess.Popen([MEASURE, QUILLAN, "-p", port, "-b", str(baud), "-r", "image.bin"], cwd=tmp,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, text=True))
        results = []
        for tmp, image, run, (board, _) in zip(tmps, images, runs, boards):
            _, err = run.communicate(timeout=600)
            wall, cpu, rss, status = err.strip().splitlines()[-1].split()
            stop(board)
            block_s, block_bound, _ = block_figures(read_log(os.path.join(tmp, "board.log")), baud)
            results.append(dict(eff=block_bound / block_s, cpu=float(cpu), wall=float(wall),
                                ok=int(status) == 1 and image_flash_ok(tmp, image)))
        return results
    finally:
        for tmp in tmps:
            shutil.rmtree(tmp)


def boards_in_one_run(count, baud):
    """One quillan run updating `count` boards at once (-p a,b,...), each at `baud`, beside one board
    updated alone: each board's block phase efficiency against the lone one's, and the run's CPU."""
    run_dir = tempfile.mkdtemp(prefix="qbench-")
    tmps = [tempfile.mkdtemp(prefix="qbench-") for _ in range(count + 1)]
    try:
        image = write_image(run_dir)
        boards = [start_board(tmp, ["--baud", str(baud)] + BOARD_PACKETS) for tmp in tmps]
        (alone_board, alone_port), alone_tmp = boards[0], tmps[0]
        wall, cpu, _, status = run_timed([QUILLAN, "-p", alone_port, "-b", str(baud), "-r", "image.bin"], run_dir)
        stop(alone_board)
        block_s, block_bound, _ = block_figures(read_log(os.path.join(alone_tmp, "board.log")), baud)
        alone = dict(eff=block_bound / block_s, block_s=block_s, wall=wall, cpu=cpu,
                     ok=status == 1 and image_flash_ok(alone_tmp, image))
        ports = ",".join(port for _, port in boards[1:])
        wall, cpu, rss, status = run_timed([QUILLAN, "-p", ports, "-b", str(baud), "-r", "image.bin"], run_dir)
        each = []
        for tmp, (board, _) in zip(tmps[1:], boards[1:]):
            stop(board)
            block_s, block_bound, _ = block_figures(read_log(os.path.join(tmp, "board.log")), baud)
            each.append(dict(eff=block_bound / block_s, block_s=block_s, ok=image_flash_ok(tmp, image)))
        return alone, each, dict(wall=wall, cpu=cpu, rss=rss, status=status)
    finally:
        for tmp in tmps + [run_dir]:
            shutil.rmtree(tmp)


def print_boards_in_one_run(count=8, baud=115200, cpu_target=0.1):
    print(f"### {count} boards in one run (`-p` with {count} ports), {baud}, each against its own paced board\n")
    alone, each, run = boards_in_one_run(count, baud)
    print("| board | bound/block phase | alone | difference | block phase s | alone s | flash ok |")
    print("|---|---|---|---|---|---|---|")
    for i, r in enumerate(each, 1):
        print(f"| {i} | {r['eff']:.3f} | {alone['eff']:.3f} | {r['eff'] - alone['eff']:+.3f} | {r['block_s']:.2f} "
              f"| {alone['block_s']:.2f} | {'yes' if r['ok'] else 'NO'} |")
    print(f"\n| run | wall s | CPU s | CPU/wall | peak RSS KiB | status |")
    print("|---|---|---|---|---|---|")
    print(f"| one board alone | {alone['wall']:.2f} | {alone['cpu']:.2f} | {alone['cpu'] / alone['wall']:.3f} | | "
          f"{'1, flash ok' if alone['ok'] else 'NOT ok'} |")
    print(f"| {count} boards in one run | {run['wall']:.2f} | {run['cpu']:.2f} | {run['cpu'] / run['wall']:.3f} "
          f"| {run['rss']} | {run['status']} |")
    worst = max(abs(r["eff"] - alone["eff"]) for r in each)
    print("\n| measure | measured | target |")
    print("|---|---|---|")
    print(f"| {count} boards in one run: largest difference from the lone board's efficiency | {worst:.3f} | <= 0.02 |")
    print(f"| same: CPU time / wall time of the whole run | {run['cpu'] / run['wall']:.3f} | <= {cpu_target} |")
    if count == 64:
        print(f"| same: peak resident memory of the quillan process | {run['rss'] / 1024:.1f} MiB | <= 64 MiB |")
    print(f"| same: every flash exact, status | {'yes' if all(r['ok'] for r in each) else 'NO'}, {run['status']} | yes, 1 |")
    return worst, run["cpu"] / run["wall"]


def idle_serve(seconds):
    """CPU time of quillan -s on a silent line for `seconds`, then q."""
    master, slave = os.openpty()
    try:
        tmp = tempfile.mkdtemp(prefix="qbench-")
        p = subprocess.Popen([MEASURE, QUILLAN, "-s", "-p", os.ttyname(slave)], cwd=tmp, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(seconds)
        _, err = p.communicate(b"q", timeout=30)
        wall, cpu, rss, status = err.decode().strip().splitlines()[-1].split()
        shutil.rmtree(tmp)
        return float(wall), float(cpu), int(status)
    finally:
        os.close(master)
        os.close(slave)


# The protocol's own pauses in a -W or -R run: 10 ms before the version query
# and 1 s before the first file request.
FILE_PAUSES_S = 0.010 + 1.0


def quillan_file_bound(size, name_len, baud):
    """Wire time of a -W or -R exchange (version query, create/open, chunks, end) and its fixed pauses."""
    chunks = [502] * (size // 502) + ([size % 502] if size % 502 else [])
    version = (10 + 15) * 2
    put = version + (10 + 4 + name_len + 1) + 11 + sum(10 + n + 10 for n in chunks) + 20
    get = version + (10 + name_len) + 15 + sum(10 + 10 + n for n in chunks)
    return wire_s(put, baud) + FILE_PAUSES_S, wire_s(get, baud) + FILE_PAUSES_S


def file_service(baud):
    """-W and -R of 1 MiB between two quillans, then sz/rz over the same kind of line."""
    tmp = tempfile.mkdtemp(prefix="qbench-")
    try:
        dirs = {d: os.path.join(tmp, d) for d in ("serve", "put", "get", "zsend", "zrecv")}
        for d in dirs.values():
            os.mkdir(d)
        content = os.urandom(FILE_BYTES)
        for d in ("put", "zsend"):
            with open(os.path.join(dirs[d], "f.bin"), "wb") as f:
                f.write(content)
        rows = []
        link = PacedLink(baud)
        rate = ["-b", str(baud)] if baud else []
        server = subprocess.Popen([QUILLAN, "-s", "-p", link.b] + rate, cwd=dirs["serve"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        put_bound, get_bound = quillan_file_bound(FILE_BYTES, len("f.bin"), baud or 1)
        for opt, d, check, bound in (("-W", "put", "serve", put_bound), ("-R", "get", "get", get_bound)):
            wall, cpu, rss, status = run_timed([QUILLAN, "-p", link.a] + rate + [opt, "f.bin"], dirs[d])
            with open(os.path.join(dirs[check], "f.bin"), "rb") as f:
                ok = status == 0 and f.read() == content
            rows.append(dict(tool="quillan " + opt, wall=wall, ok=ok, bound=bound if baud else None))
        server.stdin.write(b"q")
        server.stdin.close()
        server.wait(30)
        link.close()

        link = PacedLink(baud)
        with open(link.b, "rb", buffering=0) as rin, open(link.b, "wb", buffering=0) as rout, \
                open(link.a, "rb", buffering=0) as sin, open(link.a, "wb", buffering=0) as sout:
            t0 = time.monotonic()
            rz = subprocess.Popen(["rz", "-y", "-q"], cwd=dirs["zrecv"], stdin=rin, stdout=rout,
                                  stderr=subprocess.DEVNULL)
            # On the paced line a window: it buffers without limit, unlike a UART,
            # so unwindowed sz would run far ahead and time out waiting for rz.
            window = ["-w", "8192"] if baud else []
            sz = subprocess.Popen(["sz", "-q"] + window + ["f.bin"], cwd=dirs["zsend"], stdin=sin, stdout=sout,
                                  stderr=subprocess.DEVNULL)
            sz.wait(600)
            rz.wait(60)
            wall = time.monotonic() - t0
        link.close()
        received = os.path.join(dirs["zrecv"], "f.bin")
        ok = sz.returncode == 0 and os.path.exists(received) and open(received, "rb").read() == content
        rows.append(dict(tool="ZMODEM sz/rz", wall=wall, ok=ok, bound=None))
        for r in rows:
            r["baud"] = baud
        return rows
    finally:
        shutil.rmtree(tmp)


def micro():
    out = subprocess.run([MICRO, "--benchmark_format=json", "--benchmark_min_time=0.5"], capture_output=True,
                         text=True, check=True).stdout
    return [(b["name"], b["bytes_per_second"], b["cpu_time"], b["real_time"]) for b in json.loads(out)["benchmarks"]]


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pairs", type=int, default=3, help="runs of quillan and of the bare client per row")
    parser.add_argument("--yardstick-only", action="store_true", help="only quillan beside the bare client")
    parser.add_argument("--rate", type=int, choices=RATES, help="with --yardstick-only or --shapes-only: only this rate")
    parser.add_argument("--boards-only", action="store_true", help="only the boards in one run (8, or --boards)")
    parser.add_argument("--boards", type=int, action="append", metavar="N",
                        help="with --boards-only: N boards in one run instead of 8 (may repeat)")
    parser.add_argument("--packet-ms", type=int, metavar="N",
                        help="with --boards-only: the boards hand replies over in packets every N ms")
    parser.add_argument("--console-pipe", action="store_true",
                        help="the console of every timed run to a pipe read by another process, not /dev/null")
    parser.add_argument("--shapes-only", action="store_true",
                        help="only quillan -v beside the bare client over the paced line, replies trickled and whole")
    parser.add_argument("--ledger-only", action="store_true",
                        help="only the ledger: one record's cost, and 8 boards with and without the ledger")
    parser.add_argument("--baseline", metavar="QUILLAN",
                        help="with --shapes-only: another build's quillan, run in the same turns, its figures beside")
    args = parser.parse_args()
    print(f"Machine: {os.cpu_count()} cores (`nproc` {os.cpu_count()}), {cpu_model()}; "
          f"{time.strftime('%Y-%m-%d %H:%M')}; load average at the start {os.getloadavg()[0]:.2f}; "
          f"paced line {'at real-time priority' if RT else 'at normal priority'}, board and quillan at normal priority\n")

    global CONSOLE_TO_PIPE, BOARD_PACKETS
    CONSOLE_TO_PIPE = args.console_pipe
    if args.packet_ms:
        BOARD_PACKETS = ["--packet-ms", str(args.packet_ms)]
        print(f"Boards hand replies over in packets every {args.packet_ms} ms\n")
    if args.console_pipe:
        print("Console of every timed run: a pipe read by another process (cat)\n")
    if args.boards_only:
        for count in args.boards or [8]:
            print_boards_in_one_run(count, cpu_target=0.5 if count > 8 else 0.1)
            print()
        print(f"\nLoad average at the end: {os.getloadavg()[0]:.2f}")
        return 0

    if args.ledger_only:
        print_ledger(args.pairs)
        print(f"\nLoad average at the end: {os.getloadavg()[0]:.2f}")
        return 0

    if args.shapes_only:
        print("### Whole and trickled replies\n")
        rows = print_shapes(args.pairs, (args.rate,) if args.rate else RATES, args.baseline)
        if len(rows) == 4:
            print("\n| measure | measured | target |")
            print("|---|---|---|")
            print_shape_targets(rows)
        print(f"\nLoad average at the end: {os.getloadavg()[0]:.2f}")
        return 0

    if args.yardstick_only:
        print("### Download beside the bare client\n")
        rows = print_yardstick(args.pairs, (args.rate,) if args.rate else RATES)
        if len(rows) == 4:
            print("\n| measure | measured | target |")
            print("|---|---|---|")
            print_yardstick_targets(rows)
        print(f"\nLoad average at the end: {os.getloadavg()[0]:.2f}")
        return 0

    print("### Download of a 128 KiB image (1024 blocks), board modelling the line\n")
    print("| rate | verify | pinned | whole run s | bound/run | block phase s | wire bound s | bound/block phase "
          "| turnaround median us | p99 us | CPU s | CPU/wall | peak RSS KiB | flash ok |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    single = {}
    for baud, pin in ((115200, False), (921600, False), (921600, True)):
        for verify in (False, True):
            d = download(baud, verify, pin)
            single[(baud, verify, pin)] = d
            print(f"| {baud} | {'yes' if verify else 'no'} | {'yes' if pin else 'no'} | {d['wall']:.2f} "
                  f"| {d['run_bound'] / d['wall']:.3f} | {d['block_s']:.2f} | {d['block_bound']:.2f} "
                  f"| {d['block_bound'] / d['block_s']:.3f} | {d['median']:.0f} | {d['p99']:.0f} | {d['cpu']:.2f} "
                  f"| {d['cpu'] / d['wall']:.3f} | {d['rss']} | {'yes' if d['ok'] else 'NO'} |", flush=True)

    print("\n### Download beside the bare client\n")
    yardstick = print_yardstick(args.pairs)

    print("\n### Whole and trickled replies\n")
    shapes = print_shapes(args.pairs)

    print("\n### Four updates at once, 115200, each against its own board\n")
    alone = single[(115200, False, False)]["block_bound"] / single[(115200, False, False)]["block_s"]
    print("| update | bound/block phase | alone | difference | CPU s | CPU/wall | flash ok |")
    print("|---|---|---|---|---|---|---|")
    together = downloads_at_once(4, 115200)
    for i, r in enumerate(together, 1):
        print(f"| {i} | {r['eff']:.3f} | {alone:.3f} | {r['eff'] - alone:+.3f} | {r['cpu']:.2f} "
              f"| {r['cpu'] / r['wall']:.3f} | {'yes' if r['ok'] else 'NO'} |", flush=True)

    print()
    boards_worst, boards_cpu = print_boards_in_one_run()

    print("\n### Idle serving station\n")
    idle_wall, idle_cpu, idle_status = idle_serve(10)
    print("| run | wall s | CPU s | exit |")
    print("|---|---|---|---|")
    print(f"| `quillan -s`, silent line, then q | {idle_wall:.2f} | {idle_cpu:.3f} | {idle_status} |", flush=True)

    print("\n### File service, 1 MiB\n")
    print("| line | tool | s | bytes/s | payload at line rate / run | protocol bound / run | file ok |")
    print("|---|---|---|---|---|---|---|")
    file_rows = {}
    for baud in (115200, 0):
        for r in file_service(baud):
            file_rows[(baud, r["tool"])] = r
            payload = f"{wire_s(FILE_BYTES, baud) / r['wall']:.3f}" if baud else "—"
            proto = f"{r['bound'] / r['wall']:.3f}" if r["bound"] else "—"
            print(f"| {baud or 'unpaced'} | {r['tool']} | {r['wall']:.2f} | {FILE_BYTES / r['wall']:,.0f} | {payload} "
                  f"| {proto} | {'yes' if r['ok'] else 'NO'} |", flush=True)

    print("\n### Micro benchmarks (Google Benchmark)\n")
    print("| benchmark | MB/s | CPU ns per iteration | wall ns per iteration |")
    print("|---|---|---|---|")
    for name, bps, cpu, real in micro():
        print(f"| {name} | {bps / 1e6:.1f} | {cpu:.0f} | {real:.0f} |")

    def eff(key):
        return single[key]["block_bound"] / single[key]["block_s"]

    def pair(values, fmt):
        return " / ".join(fmt.format(v) for v in values)

    print("\n### Targets\n")
    print("| measure | measured | target |")
    print("|---|---|---|")
    print(f"| block phase, wire bound / measured, 115200, without / with `-v` "
          f"| {pair([eff((115200, False, False)), eff((115200, True, False))], '{:.3f}')} | >= 0.98 |")
    print(f"| same at 921600 | {pair([eff((921600, False, False)), eff((921600, True, False))], '{:.3f}')} "
          f"| >= 0.95 |")
    print(f"| same at 921600, tool and board pinned to a core each "
          f"| {pair([eff((921600, False, True)), eff((921600, True, True))], '{:.3f}')} | |")
    for baud in (115200, 921600):
        a, b = single[(baud, False, False)], single[(baud, True, False)]
        print(f"| turnaround at the board, median / p99 us, {baud}, without `-v` | {a['median']:.0f} / {a['p99']:.0f} "
              f"| < 40 / < 150 |")
        print(f"| same with `-v` | {b['median']:.0f} / {b['p99']:.0f} | < 40 / < 150 |")
    print_yardstick_targets(yardstick)
    print_shape_targets(shapes)
    d = single[(115200, False, False)]
    print(f"| CPU time / wall time, paced 115200 download | {d['cpu'] / d['wall']:.3f} | <= 0.05 |")
    print(f"| CPU time of an idle `-s` over 10 s | {idle_cpu:.3f} s | <= 0.1 s |")
    worst = max(abs(r["eff"] - alone) for r in together)
    print(f"| 4 updates at once at 115200: largest difference from the single update's efficiency "
          f"| {worst:.3f} | <= 0.02 |")
    print(f"| 8 boards in one run at 115200: largest difference from the lone board's efficiency / CPU of the run "
          f"| {boards_worst:.3f} / {boards_cpu:.3f} of a core | <= 0.02 / <= 0.1 |")
    proto = [file_rows[(115200, "quillan " + o)] for o in ("-W", "-R")]
    z = file_rows[(115200, "ZMODEM sz/rz")]
    print(f"| `-W` / `-R` at 115200, protocol bound / measured "
          f"| {pair([r['bound'] / r['wall'] for r in proto], '{:.3f}')} (ZMODEM payload / line rate "
          f"{wire_s(FILE_BYTES, 115200) / z['wall']:.3f}) | >= 0.985 |")
    print(f"\nLoad average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
