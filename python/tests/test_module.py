import os
import signal
import subprocess
import sys
import termios
import threading
import time

import pytest

import quillan
from images import elf, intel_hex, pattern

IMAGE = pattern(3000)


@pytest.mark.parametrize("form", ["bytes", "hex", "elf"])
def test_update_writes_the_image_exactly(form, quillan_board, tmp_path):
    if form == "bytes":
        image = IMAGE
    elif form == "hex":
        image = tmp_path / "fw.hex"
        image.write_text(intel_hex(IMAGE, quillan.APP_START))
    else:
        image = tmp_path / "fw.elf"
        image.write_bytes(elf(IMAGE, quillan.APP_START))
    events = []
    with quillan.open(quillan_board.port) as board:
        info = board.update(image, verify=True, progress=events.append)
    assert info == quillan.BoardInfo("application", "APP 1.0")
    written = [e for e in events if e.kind == "block" and e.fields.get("access") == "write"]
    assert written[-1].bytes_done == written[-1].bytes_total == 24 * quillan.BLOCK_SIZE
    assert sum(e.kind == "verify" and e.phase == "ok" for e in events) == 24
    # The last block is padded with 0xFF, and nothing past it is touched.
    assert quillan_board.flash(quillan.APP_START, 24 * 128 + 256) == IMAGE + b"\xff" * (24 * 128 + 256 - len(IMAGE))


def test_load_image_shows_what_an_update_writes(tmp_path):
    gap = quillan.APP_START + 0x1000
    path = tmp_path / "fw.hex"
    path.write_text(intel_hex(pattern(200), quillan.APP_START, (pattern(10), gap)))
    image = quillan.load_image(path)
    assert image.size == 0x1000 + 10
    assert image.ranges == [(quillan.APP_START, quillan.APP_START + 256), (gap, gap + 128)]

    bad = tmp_path / "bad.hex"
    bad.write_text(":0100000000FE\n")
    with pytest.raises(quillan.ImageError) as refused:
        quillan.load_image(bad)
    assert str(refused.value).startswith(f"Image file <{bad}> refused, line 1: ")


@pytest.mark.quillan_board(faults=["stuck=0x08010280=0x00"])
def test_verify_against_a_stuck_bit_raises_verify_error(quillan_board):
    with quillan.open(quillan_board.port) as board, pytest.raises(quillan.VerifyError) as failed:
        board.update(IMAGE, verify=True)
    assert str(failed.value) == "A block read back from the board differs from the image."
    assert failed.value.code == "verify_mismatch"
    assert isinstance(failed.value, quillan.Error)


@pytest.mark.quillan_board(faults=["silent"])
def test_a_silent_board_raises_timeout(quillan_board):
    events = []
    with quillan.open(quillan_board.port) as board, pytest.raises(quillan.Timeout) as failed:
        board.update(IMAGE, tries=1, progress=events.append)
    assert str(failed.value) == f"No board answered on {quillan_board.port}."
    assert [(e.kind, e.attempt, e.attempts) for e in events if e.kind == "timeout"] == [("timeout", 1, 2), ("timeout", 2, 2)]


# Each failure as its class, its code and a plain sentence.
@pytest.mark.parametrize("opening, cls, code, text", [
    ("/dev/quillan-no-such-port", quillan.PortError, "port_not_found", "There is no serial port /dev/quillan-no-such-port."),
    ("usb:1d6b:ffff", quillan.PortError, "port_not_found", "No serial port matches usb:1d6b:ffff"),
    ("usb:12345:1", quillan.Error, "invalid_argument",
     "usb:12345:1 is not a port selector (usb:VID:PID, usb:VID:PID:SERIAL or usb-serial:SERIAL)."),
])
def test_a_port_that_cannot_be_opened_raises_a_plain_sentence(opening, cls, code, text):
    with pytest.raises(cls) as failed:
        quillan.open(opening)
    assert str(failed.value).startswith(text)
    assert "\n" not in str(failed.value) and "!" not in str(failed.value)
    if code:
        assert failed.value.code == code


@pytest.mark.parametrize("name, os_error", [("missing.bin", FileNotFoundError), ("file.bin/fw.bin", NotADirectoryError)])
def test_an_image_that_cannot_be_opened_is_also_an_os_error(name, os_error, tmp_path):
    (tmp_path / "file.bin").write_bytes(b"")
    path = tmp_path / name
    with pytest.raises(quillan.FileError) as failed:
        quillan.load_image(path)
    assert isinstance(failed.value, os_error)
    assert failed.value.filename == str(path) and failed.value.code == "file_open_failed"
    assert str(failed.value) == f"Could not open the image {path}: {failed.value.strerror[0].lower()}{failed.value.strerror[1:]}."


def test_a_board_that_goes_away_raises_port_lost(quillan_board):
    with quillan.open(quillan_board.port) as board:
        board.identify()
        quillan_board.stop()
        with pytest.raises(quillan.PortLost) as lost:
            board.identify()
    assert str(lost.value).startswith(f"The port {quillan_board.port} was lost")


@pytest.mark.quillan_board(memory={0x08020000: pattern(300, seed=11)})
def test_read_memory_returns_the_boards_bytes(quillan_board):
    events = []
    with quillan.open(quillan_board.port) as board:
        assert board.read_memory(0x08020000, 300, progress=events.append) == pattern(300, seed=11)
        assert board.read_memory(0x08020000 + 256, 100) == pattern(300, seed=11)[256:] + b"\xff" * 56
        assert board.read_memory(0x08020000, 0) == b""
    # The event stream's lines: the block count, then one line per block read.
    assert [(e.kind, e.fields.get("what") or e.access) for e in events] == [("block", "block_count")] + [
        ("block", "read")] * 3
    assert [e.bytes_done for e in events[1:]] == [128, 256, 384]


@pytest.mark.quillan_board(faults=["short-read=10"])
def test_read_memory_of_a_short_reply_raises_refused(quillan_board):
    events = []
    with quillan.open(quillan_board.port) as board, pytest.raises(quillan.Refused) as failed:
        board.read_memory(0x08020000, 300, progress=events.append)
    assert str(failed.value) == "Short memory read reply."
    assert failed.value.code == "refused"
    assert failed.value.steps == ("block_read_failed",)
    # The failed step leaves in the error only; the events tell what was seen.
    assert [(e.kind, e.what, e.ok) for e in events[1:]] == [("block", "short_reply", False)]


def test_two_sessions_on_two_threads_run_side_by_side(quillan_board_factory):
    boards = [quillan_board_factory(baud=115200) for _ in range(2)]
    image = pattern(16384)
    times = {}

    def update(board, name):
        stamps = []
        with quillan.open(board.port) as session:
            session.update(image, verify=False, progress=lambda e: e.kind == "block" and e.fields.get("access") == "write" and stamps.append(
                time.monotonic()))
        times[name] = stamps

    started = time.monotonic()
    update(boards[0], "alone")
    alone = time.monotonic() - started

    started = time.monotonic()
    threads = [threading.Thread(target=update, args=(b, n)) for b, n in zip(boards, ("a", "b"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    both = time.monotonic() - started
    # Each one's blocks went out while the other's did.
    assert times["a"][0] < times["b"][-1] and times["b"][0] < times["a"][-1]
    assert both < 1.6 * alone, f"two at once took {both:.2f} s, one alone {alone:.2f} s"
    for board in boards:
        assert board.flash(quillan.APP_START, len(image)) == image


# SIGINT may be ignored where the tests run (a background job): the child
# takes Python's usual handler back. It says "ready" once the port is open
# and, with progress, once the first block is written.
INTERRUPTED_UPDATE = """
import signal, sys, quillan
signal.signal(signal.SIGINT, signal.default_int_handler)
session = quillan.open(sys.argv[1])
shown = []
kinds = set()
def progress(event):
    kinds.add(event.kind)
    if event.kind == "block" and event.fields.get("access") == "write" and not shown:
        shown.append(print("ready", flush=True))
try:
    if sys.argv[2] == "progress":
        session.update(bytes(range(256)) * 256, progress=progress)
    else:
        print("ready", flush=True)
        session.update(bytes(range(256)) * 256, tries=10)
except KeyboardInterrupt:
    # A stop on purpose: no lost port among the progress.
    print("interrupted", session.closed, "lost" in kinds, flush=True)
    sys.stdin.read()
"""


# Mid-update, the progress callable runs Python code that raises; against a
# silent board the call sits in the line's wait, where only the signal reaches it.
@pytest.mark.parametrize("case", ["progress", "silent"])
def test_ctrl_c_during_an_update_restores_the_port(case, quillan_board_factory):
    board = quillan_board_factory(baud=9600) if case == "progress" else quillan_board_factory(faults=["silent"])
    held = os.open(board.port, os.O_RDWR | os.O_NOCTTY)
    try:
        before = termios.tcgetattr(held)
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_UPDATE, board.port, case], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            assert termios.tcgetattr(held) != before  # raw, at 115200
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)
            # 64 KiB at 9600 baud would take over a minute; ten tries of a silent board 30 s.
            timer = threading.Timer(15, child.kill)
            timer.start()
            line = child.stdout.readline()
            timer.cancel()
            assert line == "interrupted True False\n"
            assert termios.tcgetattr(held) == before
            with quillan.open(board.port):  # closed, and no longer held exclusively
                pass
        finally:
            child.stdin.close()
            child.wait(timeout=10)
    finally:
        os.close(held)


def test_serve_ends_when_its_stop_condition_says_so_and_passes_on_what_it_raises(quillan_board):
    asked = []
    with quillan.open(quillan_board.port) as station:
        station.serve(stop=lambda: asked.append(1) or len(asked) == 3)
        assert len(asked) == 3

        def refuse():
            raise KeyError("stop here")

        with pytest.raises(KeyError):
            station.serve(stop=refuse)
