"""pytest fixtures that put quillan's simulated board and a serving station into a test bench.

Enabled by its ``pytest11`` entry point once python3-quillan is installed, or
with ``-p quillan.pytest_plugin``.

* ``quillan_board``: a running ``quillan-board`` on a pseudo-terminal, set up
  by the ``quillan_board`` marker (state, versions, baud, faults, noise, seed,
  memory, binary); ``.port``, ``.flash()``, ``.log()``, ``.stop()``.
* ``quillan_board_factory``: ``start(**options)`` for more boards in one test.
* ``quillan_station``: a serving ``quillan -s`` in a temporary folder behind a
  pair of pseudo-terminals; ``.port``, ``.folder``.
* ``quillan_ledger``: a ``quillan.Ledger`` in an SQLite file in the test's
  temporary folder, to give a session's calls as ``ledger=``.

``--quillan-board PATH`` and ``--quillan PATH`` (or ``binary=`` in a marker)
pick the programs; by default they are looked up on PATH.
"""

from __future__ import annotations

import os
import pathlib
import select
import shutil
import subprocess
import termios
import threading
import time
import tty
from typing import Any, Iterator, Mapping, NamedTuple, Optional, Sequence

import pytest

FLASH_BASE = 0x08000000
FLASH_SIZE = 0x100000
_START_TIMEOUT = 10.0


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("quillan", "quillan's simulated board and serving station")
    group.addoption("--quillan-board", metavar="PATH", default=None,
                    help="the quillan-board program for the quillan_board fixture (default: from PATH)")
    group.addoption("--quillan", metavar="PATH", default=None,
                    help="the quillan program for the quillan_station fixture (default: from PATH)")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "quillan_board(state='boot', boot_version=None, app_version=None, baud=None, faults=(), noise=None, "
        "seed=None, memory=None, binary=None): how the quillan_board fixture starts its board")
    config.addinivalue_line("markers", "quillan_station(binary=None): the quillan program the station runs")


def _program(config: pytest.Config, option: str, name: str, given: Optional[str]) -> str:
    path = given or config.getoption(option) or shutil.which(name)
    if not path:
        pytest.fail(f"no {name} program: install the quillan package, or give --{option.replace('_', '-')} PATH",
                    pytrace=False)
    return os.fspath(path)


def _wait_for(path: pathlib.Path, text: str, proc: subprocess.Popen, what: str) -> str:
    deadline = time.monotonic() + _START_TIMEOUT
    while time.monotonic() < deadline:
        content = path.read_text(errors="replace") if path.exists() else ""
        if text in content:
            return content
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    raise RuntimeError(f"{what} did not start (status {proc.poll()}):\n{content}")


class LogLine(NamedTuple):
    """One line of the board's event log: ``time_us``, ``event`` (rx, tx, drop,
    state, line, noise), ``kind`` (the request kind, the state, ...; None for
    a line entry) and the ``key=value`` fields (cls, cmd, addr as numbers)."""

    time_us: int
    event: str
    kind: Optional[str]
    fields: dict


def _log_value(key: str, text: str) -> Any:
    if key in ("cls", "cmd", "addr"):
        return int(text, 16)
    for convert in (int, float):
        try:
            return convert(text)
        except ValueError:
            pass
    return text


def _parse_log_line(line: str) -> LogLine:
    words = line.split()
    fields = {}
    kind = None
    for word in words[2:]:
        if "=" in word:
            key, _, value = word.partition("=")
            fields[key] = _log_value(key, value)
        elif kind is None:
            kind = word
    return LogLine(int(words[0]), words[1], kind, fields)


class Board:
    """A running quillan-board."""

    def __init__(self, binary: str, folder: pathlib.Path, *, state: str = "boot", boot_version: Optional[str] = None,
                 app_version: Optional[str] = None, baud: Optional[int] = None,
                 faults: Sequence[str] = (), noise: Optional[Mapping[str, float]] = None, seed: Optional[int] = None,
                 memory: Optional[Mapping[int, bytes]] = None, args: Sequence[str] = ()) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self.flash_file = folder / "flash.bin"
        self.log_file = folder / "board.log"
        if memory:
            flash = bytearray(b"\xff" * FLASH_SIZE)
            for address, data in memory.items():
                flash[address - FLASH_BASE:address - FLASH_BASE + len(data)] = data
            self.flash_file.write_bytes(bytes(flash))
        command = [binary, "--flash", str(self.flash_file), "--log", str(self.log_file), "--state", state]
        if boot_version is not None:
            command += ["--boot-version", boot_version]
        if app_version is not None:
            command += ["--app-version", app_version]
        if baud is not None:
            command += ["--baud", str(baud)]
        # Faults in the board's own terms: "drop=write:3", "stuck=0x08010200=0x00", "silent".
        for fault in faults:
            name, given, value = fault.partition("=")
            command += [f"--{name}"] + ([value] if given else [])
        for name, chance in (noise or {}).items():
            command += [f"--{name}", repr(chance)]
        if seed is not None:
            command += ["--seed", str(seed)]
        command += list(args)
        self.command = command
        out = folder / "board.out"
        with open(out, "wb") as stdout, open(folder / "board.err", "wb") as stderr:
            self._proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=stdout, stderr=stderr)
        try:
            first = _wait_for(out, "\n", self._proc, "quillan-board").splitlines()[0]
        except RuntimeError:
            self.stop()
            raise RuntimeError(f"quillan-board did not start: {(folder / 'board.err').read_text()}") from None
        self.port: str = first.strip()

    @property
    def running(self) -> bool:
        return self._proc.poll() is None

    def stop(self) -> int:
        """Ends the board (its flash file is written then); its exit status."""
        if self._proc.stdin and not self._proc.stdin.closed:
            self._proc.stdin.close()
        try:
            return self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.terminate()
            return self._proc.wait(timeout=10)

    def flash(self, address: int = FLASH_BASE, length: Optional[int] = None) -> bytes:
        """The board's flash after the run (the board is stopped first), from
        ``address`` on: ``length`` bytes, or up to the end of the flash."""
        self.stop()
        data = self.flash_file.read_bytes()
        start = address - FLASH_BASE
        return data[start:] if length is None else data[start:start + length]

    def log(self) -> list[LogLine]:
        """The event log so far, one LogLine per line."""
        if not self.log_file.exists():
            return []
        return [_parse_log_line(line) for line in self.log_file.read_text().splitlines() if line.strip()]

    def __repr__(self) -> str:
        return f"<quillan-board on {self.port}{'' if self.running else ', stopped'}>"


def _raw_pty() -> tuple[int, int, str]:
    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    return master, slave, os.ttyname(slave)


class _NullModem:
    """Two pseudo-terminals whose lines are crossed, as two adapters and a cable."""

    def __init__(self) -> None:
        self._a_master, self._a_slave, self.a = _raw_pty()
        self._b_master, self._b_slave, self.b = _raw_pty()
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._relay, name="quillan null modem", daemon=True)
        self._thread.start()

    def _relay(self) -> None:
        other = {self._a_master: self._b_master, self._b_master: self._a_master}
        while True:
            ready, _, _ = select.select([self._a_master, self._b_master, self._stop_r], [], [])
            if self._stop_r in ready:
                return
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue  # no one holds that side right now
                if data:
                    os.write(other[fd], data)

    def close(self) -> None:
        os.write(self._stop_w, b"x")
        self._thread.join(timeout=5)
        for fd in (self._a_master, self._a_slave, self._b_master, self._b_slave, self._stop_r, self._stop_w):
            os.close(fd)


class Station:
    """A serving quillan (``quillan -s``) in ``folder``; a session on ``port`` is its master."""

    def __init__(self, binary: str, folder: pathlib.Path, log_folder: pathlib.Path) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        log_folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self._line = _NullModem()
        self.port: str = self._line.a
        self.output_file = log_folder / "station.out"
        with open(self.output_file, "wb") as out:
            self._proc = subprocess.Popen([binary, "-s", "-p", self._line.b], cwd=folder, stdin=subprocess.PIPE,
                                          stdout=out, stderr=subprocess.STDOUT)
        try:
            _wait_for(self.output_file, "Waiting for incoming connection", self._proc, "the serving quillan")
        except RuntimeError:
            self.stop()
            raise

    def stop(self) -> int:
        """Ends the station with the q key; its exit status."""
        if self._proc.stdin and not self._proc.stdin.closed:
            try:
                self._proc.stdin.write(b"q")
                self._proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            status = self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.terminate()
            status = self._proc.wait(timeout=10)
        if self._line:
            self._line.close()
            self._line = None
        return status

    def output(self) -> str:
        return self.output_file.read_text(errors="replace")


def _marker_options(request: pytest.FixtureRequest, name: str) -> dict:
    marker = request.node.get_closest_marker(name)
    return dict(marker.kwargs) if marker else {}


@pytest.fixture
def quillan_board_factory(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Any]:
    """``start(**options)`` starts a further board; every one is stopped at the end of the test."""
    boards: list[Board] = []

    def start(binary: Optional[str] = None, **options: Any) -> Board:
        program = _program(request.config, "quillan_board", "quillan-board", binary)
        board = Board(program, tmp_path_factory.mktemp("quillan-board"), **options)
        boards.append(board)
        return board

    yield start
    for board in boards:
        board.stop()


@pytest.fixture
def quillan_board(request: pytest.FixtureRequest, quillan_board_factory: Any) -> Board:
    """A running quillan-board, as the test's ``quillan_board`` marker sets it up."""
    return quillan_board_factory(**_marker_options(request, "quillan_board"))


@pytest.fixture
def quillan_station(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Station]:
    """A serving quillan in an empty temporary folder (``.folder``), reached through ``.port``."""
    options = _marker_options(request, "quillan_station")
    program = _program(request.config, "quillan", "quillan", options.get("binary"))
    station = Station(program, tmp_path_factory.mktemp("served"), tmp_path_factory.mktemp("quillan-station"))
    yield station
    station.stop()


@pytest.fixture
def quillan_ledger(tmp_path: pathlib.Path) -> Any:
    """A quillan.Ledger in an SQLite file in the test's temporary folder."""
    import quillan

    return quillan.Ledger(tmp_path / "ledger.db")
