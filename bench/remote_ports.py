#!/usr/bin/env python3
"""The update at 115200 with -v through ser2net on loopback beside the same
board on its local pty: wall time, CPU time and their ratio, per way the port
is exported. Needs ser2net (scripts/setup.sh installs it) and the binaries of
build-bench/ (or QUILLAN_BUILD). Prints one Markdown table; not part of CI.

    python3 bench/remote_ports.py [--pairs N] [--kib N]
    python3 bench/remote_ports.py --farm [--kib N]   # 64 boards behind 4 servers
"""
import argparse
import datetime
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUILLAN_BUILD", os.path.join(ROOT, "build-bench"))
QUILLAN = os.path.join(BUILD, "quillan")
BOARD = os.path.join(BUILD, "sim", "quillan-board")
SER2NET = next((p for p in ("/usr/sbin/ser2net", "/usr/bin/ser2net") if os.access(p, os.X_OK)), None)
BAUD = 115200

# (label, accepter prefix, scheme, connection options): how the board's pty is exported.
WAYS = [
    ("ser2net, telnet(rfc2217), defaults", "telnet(rfc2217),tcp", "rfc2217", ""),
    ("ser2net, telnet(rfc2217), tcp(nodelay)", "telnet(rfc2217),tcp(nodelay)", "rfc2217", ""),
    ("ser2net, raw, tcp(nodelay)", "tcp(nodelay)", "tcp", ""),
    # ser2net holds what it read from the line until the line has been quiet
    # for a while (chardelay), which costs about 3 ms per reply here; off, it
    # hands bytes on as they come.
    ("ser2net, telnet(rfc2217), tcp(nodelay), chardelay: false", "telnet(rfc2217),tcp(nodelay)", "rfc2217",
     "  options:\n    chardelay: false\n"),
    ("ser2net, raw, tcp(nodelay), chardelay: false", "tcp(nodelay)", "tcp", "  options:\n    chardelay: false\n"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_board(tmp, extra=()):
    board = subprocess.Popen([BOARD, "--flash", os.path.join(tmp, "flash.bin"), "--state", "app", "--reboot-ms", "20",
                              "--baud", str(BAUD)] + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    return board, board.stdout.readline().strip()


def start_ser2net(tmp, accepter, device, options, name="ser2net.yaml"):
    """One server exporting `device` (or each of a list of them); its process and port (or list of ports)."""
    devices = device if isinstance(device, list) else [device]
    ports = [free_port() for _ in devices]
    config = os.path.join(tmp, name)
    with open(config, "w") as f:
        f.write("%YAML 1.1\n---\n")
        for i, (dev, port) in enumerate(zip(devices, ports)):
            f.write(f"connection: &board{i}\n  accepter: {accepter},127.0.0.1,{port}\n"
                    f"  connector: serialdev,{dev},{BAUD}n81,local\n{options}")
    server = subprocess.Popen([SER2NET, "-n", "-d", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    for port in ports:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("ser2net did not come up")
                time.sleep(0.02)
    return server, (ports if isinstance(device, list) else ports[0])


def timed_update(port, tmp, out=None):
    """Wall and CPU seconds (user + system) of one update; its exit status."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    status = subprocess.run([QUILLAN, "-p", port, "-b", str(BAUD), "-r", "image.bin", "-v"], cwd=tmp,
                            stdout=out or subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), status


def one_pair(image, accepter, scheme, options):
    """The same board updated locally, then through ser2net: (local, remote) as (wall, cpu)."""
    tmp = tempfile.mkdtemp(prefix="qremote-")
    try:
        with open(os.path.join(tmp, "image.bin"), "wb") as f:
            f.write(image)
        board, pty = start_board(tmp)
        local = timed_update(pty, tmp)
        server, port = start_ser2net(tmp, accepter, pty, options)
        remote = timed_update(f"{scheme}://127.0.0.1:{port}", tmp)
        server.kill()
        server.wait()
        board.stdin.close()
        board.wait(30)
        if local[2] != 1 or remote[2] != 1:
            raise RuntimeError(f"an update failed: status {local[2]} local, {remote[2]} remote")
        return local[:2], remote[:2]
    finally:
        shutil.rmtree(tmp)


# The recommended configuration (docs/remote-ports.md), for the farm.
RECOMMENDED = "  options:\n    chardelay: false\n"


def farm(kib, packet_ms=None):
    """64 paced boards behind 4 servers of 16 ports (two RFC 2217, two raw) updated in one run with -v, beside
    one such board alone through its own server: the wall times, the run's CPU and whether every board updated."""
    image = bytearray(os.urandom(kib * 1024))
    for off in range(0, len(image), 128):
        image[off] = 0
    tmp = tempfile.mkdtemp(prefix="qfarm-")
    boards, servers = [], []
    try:
        with open(os.path.join(tmp, "image.bin"), "wb") as f:
            f.write(image)
        for i in range(65):
            os.mkdir(os.path.join(tmp, f"b{i}"))
            boards.append(start_board(os.path.join(tmp, f"b{i}"), ["--packet-ms", str(packet_ms)] if packet_ms else []))
        server, port = start_ser2net(tmp, "telnet(rfc2217),tcp(nodelay)", boards[64][1], RECOMMENDED, "alone.yaml")
        servers.append(server)
        alone = timed_update(f"rfc2217://127.0.0.1:{port}", tmp)
        urls = []
        for s in range(4):
            rfc = s % 2 == 0
            server, ports = start_ser2net(tmp, "telnet(rfc2217),tcp(nodelay)" if rfc else "tcp(nodelay)",
                                          [p for _, p in boards[s * 16:(s + 1) * 16]], RECOMMENDED, f"server{s}.yaml")
            servers.append(server)
            urls += [f"{'rfc2217' if rfc else 'tcp'}://127.0.0.1:{p}" for p in ports]
        with open(os.path.join(tmp, "farm.out"), "w") as out:
            run = timed_update(",".join(urls), tmp, out)
        with open(os.path.join(tmp, "farm.out")) as f:
            every = "All 64 boards ended with status 1; exit status 1" in f.read()
        return alone, run, every
    finally:
        for s in servers:
            s.kill()
            s.wait()
        for b, _ in boards:
            b.stdin.close()
            b.wait(30)
        shutil.rmtree(tmp)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=3, help="local and remote runs per way (3)")
    parser.add_argument("--kib", type=int, default=64, help="image size in KiB (64)")
    parser.add_argument("--way", type=int, action="append", help="only these rows (1-based; may repeat)")
    parser.add_argument("--farm", action="store_true", help="only 64 boards behind 4 servers in one run")
    parser.add_argument("--packet-ms", type=int, metavar="N",
                        help="with --farm: the boards hand replies over in packets every N ms (a USB adapter's timer)")
    args = parser.parse_args()
    if SER2NET is None:
        print("ser2net is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 1
    if args.farm:
        load = os.getloadavg()[0]
        alone, run, every = farm(args.kib, args.packet_ms)
        packets = f", replies in packets every {args.packet_ms} ms" if args.packet_ms else ""
        print(f"{datetime.date.today()}, {os.cpu_count()} cores, {args.kib} KiB image, update with -v at {BAUD}, "
              f"boards paced{packets}, servers with tcp(nodelay) and chardelay: false; "
              f"load average at the start {load:.2f}\n")
        print("| run | wall s | CPU s of quillan | CPU / wall | all updated, verified |")
        print("|---|---|---|---|---|")
        print(f"| one board alone, rfc2217 | {alone[0]:.2f} | {alone[1]:.2f} | {alone[1] / alone[0]:.3f} | {alone[2] == 1} |")
        print(f"| 64 boards behind 4 servers, one run | {run[0]:.2f} | {run[1]:.2f} | {run[1] / run[0]:.3f} "
              f"| {every and run[2] == 1} |")
        print(f"\n| measure | measured | target |\n|---|---|---|\n| 64 boards' wall ÷ one board's alone "
              f"| {run[0] / alone[0]:.3f} | <= 1.05 |")
        print(f"\nLoad average at the end: {os.getloadavg()[0]:.2f}")
        return 0
    version = subprocess.run([SER2NET, "-v"], capture_output=True, text=True).stdout.strip()
    image = bytearray(os.urandom(args.kib * 1024))
    for off in range(0, len(image), 128):
        image[off] = 0  # never a block of 0xFF only, which would not be sent
    print(f"{datetime.date.today()}, {os.cpu_count()} cores, {version}, {args.kib} KiB image, "
          f"update with -v at {BAUD}, median of {args.pairs} pairs")
    print()
    print("| exported as | local s | remote s | local / remote | CPU local s | CPU remote s |")
    print("|---|---|---|---|---|---|")
    for n, (label, accepter, scheme, options) in enumerate(WAYS, 1):
        if args.way and n not in args.way:
            continue
        pairs = [one_pair(bytes(image), accepter, scheme, options) for _ in range(args.pairs)]
        lw = statistics.median(p[0][0] for p in pairs)
        rw = statistics.median(p[1][0] for p in pairs)
        lc = statistics.median(p[0][1] for p in pairs)
        rc = statistics.median(p[1][1] for p in pairs)
        print(f"| {label} | {lw:.2f} | {rw:.2f} | {lw / rw:.3f} | {lc:.2f} | {rc:.2f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
