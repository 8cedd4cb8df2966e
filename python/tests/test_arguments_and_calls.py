"""Calls one after another on one session, and arguments refused before
anything is sent."""

import threading
import time

import pytest

import quillan
from images import pattern

MISSING = "no-such-image.bin"


def requests_received(board):
    return [line for line in board.log() if line.event == "rx"]


# Every refusal is a quillan.Error with its code, and the board hears nothing.
@pytest.mark.parametrize("name, call, cls, code", [
    ("identify tries=0", lambda s, d: s.identify(tries=0), quillan.Error, "invalid_argument"),
    ("identify tries=-1", lambda s, d: s.identify(tries=-1), quillan.Error, "invalid_argument"),
    ("identify tries=True", lambda s, d: s.identify(tries=True), quillan.Error, "invalid_argument"),
    ("update tries=0", lambda s, d: s.update(pattern(256), tries=0), quillan.Error, "invalid_argument"),
    ("read past 2**32", lambda s, d: s.read_memory(0xFFFFFFF0, 64), quillan.Error, "invalid_argument"),
    ("read at -1", lambda s, d: s.read_memory(-1, 16), quillan.Error, "invalid_argument"),
    ("read of 2**32", lambda s, d: s.read_memory(0, 2**32 + 1), quillan.Error, "invalid_argument"),
    ("read length 1.5", lambda s, d: s.read_memory(0x08000000, 1.5), quillan.Error, "invalid_argument"),
    ("missing image, raw", lambda s, d: s.update(d / MISSING, format="raw"), quillan.FileError, "file_open_failed"),
    ("folder as image, raw", lambda s, d: s.update(d, format="raw"), quillan.FileError, None),
])
def test_a_refused_argument_raises_before_anything_is_sent(name, call, cls, code, quillan_board, tmp_path):
    with quillan.open(quillan_board.port) as board, pytest.raises(quillan.Error) as refused:
        call(board, tmp_path)
    assert type(refused.value) is cls or isinstance(refused.value, cls)
    if code:
        assert refused.value.code == code
    assert str(refused.value).endswith(".")
    assert requests_received(quillan_board) == []


def test_a_missing_image_is_the_same_file_error_with_or_without_format(quillan_board, tmp_path):
    errors = []
    for format in (None, "raw", "hex"):
        with quillan.open(quillan_board.port) as board, pytest.raises(quillan.FileError) as failed:
            board.update(tmp_path / MISSING, format=format)
        errors.append(failed.value)
    for e in errors:
        assert isinstance(e, FileNotFoundError)
        assert (e.code, e.filename, str(e)) == (errors[0].code, str(tmp_path / MISSING), str(errors[0]))


# tries counts the version queries that look for the board, each with one
# repetition; the update's own requests are not counted by it.
@pytest.mark.parametrize("tries", [1, 2])
@pytest.mark.quillan_board(faults=["silent"])
def test_tries_counts_the_version_queries(tries, quillan_board):
    with quillan.open(quillan_board.port) as board, pytest.raises(quillan.Timeout):
        board.update(pattern(256), tries=tries)
    assert [line.kind for line in requests_received(quillan_board)] == ["version"] * (2 * tries)


# Replies a busy board leaves on the line for later calls, in one session and
# across sessions: each read returns its own bytes or raises Timeout, never
# another block's.
@pytest.mark.parametrize("faults, steps, reads_right", [
    (["busy=version:1=1900", "busy=version:2=300", "busy=version:3=5000", "busy=read:1=300"],
     ["identify", 0x08020000, 0x08030000], 2),
    (["busy=read:1=1100", "busy=version:1=1900", "busy=version:2=5000", "busy=read:3=300"],
     [0x08010200, 0x08020000, 0x08030000], 2),
    (["busy=read:1=4500"], [0x08010200, "reopen", 0x08020000], 1),
], ids=["version-answered-on-its-repetition", "fence-repeated", "new-session-after-a-failed-read"])
def test_each_read_gets_its_own_bytes_or_times_out(faults, steps, reads_right, quillan_board_factory):
    memory = {address: pattern(1024, seed=address >> 16) for address in (0x08010200, 0x08020000, 0x08030000)}
    board = quillan_board_factory(faults=faults, memory=memory)
    session = quillan.open(board.port)
    right = 0
    try:
        for step in steps:
            if step == "identify":
                session.identify()
            elif step == "reopen":
                session.close()
                session = quillan.open(board.port)
            else:
                try:
                    data = session.read_memory(step, 1024)
                except quillan.Timeout:
                    continue
                assert data == memory[step], f"the read of {step:#x} returned other bytes"
                right += 1
    finally:
        session.close()
    assert right == reads_right


# The first read's four attempts are all answered 4.5 s late: the next read
# gets its own block, never the earlier one.
@pytest.mark.quillan_board(faults=["busy=read:1=4500"], memory={0x08010200: pattern(128, seed=3),
                                                                0x08020000: pattern(128, seed=4)})
def test_a_failed_read_never_answers_the_next(quillan_board):
    with quillan.open(quillan_board.port) as board:
        with pytest.raises(quillan.Timeout) as failed:
            board.read_memory(0x08010200, 128)
        assert failed.value.steps == ("block_read_failed",)
        assert board.read_memory(0x08020000, 128) == pattern(128, seed=4)


# A wait with no end of its own (serving without a stop condition) and a
# call's wait on a silent board both end at once when another thread closes.
@pytest.mark.parametrize("call", ["serve", "identify"])
@pytest.mark.quillan_board(faults=["silent"])
def test_close_from_another_thread_returns_at_once(call, quillan_board, tmp_path):
    session = quillan.open(quillan_board.port)
    failed = []

    def run():
        try:
            session.serve(tmp_path) if call == "serve" else session.identify(tries=20)
        except quillan.Error as e:
            failed.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(0.3)
    start = time.monotonic()
    session.close()
    took = time.monotonic() - start
    worker.join(5)
    assert not worker.is_alive()
    assert [e.code for e in failed] == ["closed"]
    assert took < 0.5  # the attempt's time-out is 1.5 s, a serve's wait has none
