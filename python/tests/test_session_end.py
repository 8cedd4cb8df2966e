"""A session that ends under a call: close() from another thread or from the
call's own progress callable, and SIGTERM or SIGHUP in the process."""

import os
import signal
import subprocess
import sys
import termios
import threading
import time

import pytest

import quillan


def close_from_a_thread(session, settle=0.0):
    outcome = {}
    started = threading.Event()

    def waiting_call():
        try:
            session.identify(tries=20, progress=lambda e: started.set())
        except quillan.Error as e:
            outcome["error"] = e

    call = threading.Thread(target=waiting_call)
    call.start()
    assert started.wait(10)
    time.sleep(settle)  # into the call's wait
    session.close()
    assert not call.is_alive()  # close returned only once the call had ended
    call.join()
    return outcome["error"]


def close_from_progress(session):
    def progress(event):
        if event.kind == "block":
            session.close()

    with pytest.raises(quillan.Error) as failed:
        session.update(bytes(range(256)) * 64, progress=progress)
    return failed.value


# A silent board keeps the call in the line's wait; a live one at 9600 baud in
# its blocks, where the progress callable runs; a port whose output is held
# (flow control, a device that stopped reading) in its write.
@pytest.mark.parametrize("case, closing", [("silent", close_from_a_thread), ("progress", close_from_progress),
                                           ("held", lambda session: close_from_a_thread(session, settle=0.3))])
def test_close_during_a_call_ends_it_with_an_error(case, closing, quillan_board_factory):
    board = quillan_board_factory(faults=["silent"]) if case != "progress" else quillan_board_factory(baud=9600)
    held = os.open(board.port, os.O_RDWR | os.O_NOCTTY)
    try:
        before = termios.tcgetattr(held)
        if case == "held":
            termios.tcflow(held, termios.TCOOFF)
        session = quillan.open(board.port)
        error = closing(session)
        assert (type(error), error.code, str(error)) == (quillan.Error, "closed", "The session was closed during the call.")
        assert session.closed
        with pytest.raises(quillan.Error, match="The session is closed."):
            session.identify()
        session.close()  # a second close does nothing
        assert termios.tcgetattr(held) == before
        with quillan.open(board.port):  # no longer held exclusively
            pass
    finally:
        os.close(held)


# The child waits in a call on a silent board; the signal ends it as it would
# without quillan, and its port is as it found it.
WAITING = """
import signal, sys, quillan
signal.signal(int(sys.argv[2]), signal.SIG_DFL)  # as where nothing set it (a test runner may ignore SIGHUP)
session = quillan.open(sys.argv[1])
print("ready", flush=True)
session.identify(tries=100)
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_an_ending_signal_leaves_the_port_as_found(sig, quillan_board_factory):
    board = quillan_board_factory(faults=["silent"])
    held = os.open(board.port, os.O_RDWR | os.O_NOCTTY)
    try:
        before = termios.tcgetattr(held)
        child = subprocess.Popen([sys.executable, "-c", WAITING, board.port, str(int(sig))], stdout=subprocess.PIPE, text=True,
                                 start_new_session=True)
        try:
            assert child.stdout.readline() == "ready\n"
            assert termios.tcgetattr(held) != before  # raw, at 115200
            child.send_signal(sig)
            assert child.wait(timeout=10) == -sig
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
        assert termios.tcgetattr(held) == before
        with quillan.open(board.port):  # the exclusive flag is off
            pass
    finally:
        os.close(held)
