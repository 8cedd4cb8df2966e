"""quillan: firmware updates, memory read-out and the file service over one serial line.

    with quillan.open("/dev/ttyUSB0") as board:
        board.update("firmware.hex", verify=True)

``quillan.open`` also takes a USB adapter by its identity instead of its
name: ``usb:VID:PID``, ``usb:VID:PID:SERIAL`` or ``usb-serial:SERIAL``
(``list_ports()`` shows them).
"""

from __future__ import annotations

import os
from typing import Any, Callable, Iterable, Literal, NamedTuple, Optional, Union

from . import _core
from .errors import Error, FileError, ImageError, PortError, PortLost, Refused, Timeout, VerifyError

__all__ = [
    "open", "load_image", "list_ports", "find_port", "Session", "Image", "BoardInfo", "Event", "EventKind", "PortInfo",
    "Error", "PortError", "PortLost", "Timeout", "Refused", "VerifyError", "ImageError", "FileError",
    "APP_START", "APP_END", "BLOCK_SIZE",
]

APP_START: int = _core.APP_START
APP_END: int = _core.APP_END
BLOCK_SIZE: int = _core.BLOCK_SIZE

class BoardInfo(NamedTuple):
    """What a version query showed: ``"bootloader"`` or ``"application"``, and the version text."""

    state: str
    version: str


EventKind = Literal["version", "timeout", "retry", "erase", "block", "verify", "file", "state", "signature", "lost"]


class Event:
    """One step the library reported, as a line of the command line's event stream:
    ``kind`` is the line's ``event`` (``"block"``, ``"verify"``, ``"state"``, ...) and the
    line's fields are attributes (``access``, ``bytes_done``, ``what``, ``ok``, ...);
    docs/events.md lists them."""

    __slots__ = ("kind", "fields")

    def __init__(self, kind: EventKind, fields: dict) -> None:
        self.kind = kind
        self.fields = fields

    def __getattr__(self, name: str) -> Any:
        try:
            return self.fields[name]
        except KeyError:
            raise AttributeError(name) from None

    def __repr__(self) -> str:
        inner = ", ".join(f"{k}={v!r}" for k, v in self.fields.items())
        return f"Event({self.kind}{', ' if inner else ''}{inner})"


class Image:
    """A firmware image as it will be flashed: the bytes from ``APP_START`` on."""

    def __init__(self, core: "_core.Image") -> None:
        self._core = core
        self.data: bytes = core.data

    @property
    def size(self) -> int:
        """Bytes from APP_START to the end of the image's data."""
        return len(self.data)

    @property
    def ranges(self) -> list[tuple[int, int]]:
        """The address ranges an update writes, as (start, end) with end
        exclusive: whole blocks, blocks of 0xFF only left out."""
        spans: list[tuple[int, int]] = []
        blank = b"\xff" * BLOCK_SIZE
        for at in range(0, len(self.data), BLOCK_SIZE):
            block = self.data[at:at + BLOCK_SIZE]
            if block == blank[:len(block)]:
                continue
            start = APP_START + at
            if spans and spans[-1][1] == start:
                spans[-1] = (spans[-1][0], start + BLOCK_SIZE)
            else:
                spans.append((start, start + BLOCK_SIZE))
        return spans

    def __len__(self) -> int:
        return len(self.data)

    def __repr__(self) -> str:
        shown = ", ".join(f"0x{a:08x}-0x{b:08x}" for a, b in self.ranges)
        return f"Image({self.size} bytes: {shown or 'nothing to write'})"


def load_image(path: Union[str, os.PathLike]) -> Image:
    """Reads a raw, Intel HEX, S-record or ELF image (by its extension; ELF also
    by its magic) and checks it, as an update would before sending anything."""
    return Image(_core.load_image(os.fspath(path)))


def _image_of(image: Union[str, os.PathLike, bytes, bytearray, memoryview, Image], format: Optional[str]) -> Image:
    if isinstance(image, Image):
        return image
    if isinstance(image, (bytes, bytearray, memoryview)):
        return Image(_core.image_from_bytes(bytes(image), format or "raw"))
    if format is not None:
        return Image(_core.load_image(os.fspath(image), format))
    return load_image(image)


# The most version queries a call may be asked to send.
_TRIES_MAX = 100


def _refuse(message: str) -> Error:
    error = Error(message)
    error.code = "invalid_argument"
    return error


def _whole(name: str, value: object, low: int, high: int, shown: str) -> int:
    """``value`` when it is an int from ``low`` to ``high``; otherwise Error
    (code ``invalid_argument``) naming the argument and its range."""
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise _refuse(f"{name} must be a whole number from {shown}, not {value!r}.")
    return value


def _tries(tries: object) -> int:
    return _whole("tries", tries, 1, _TRIES_MAX, f"1 to {_TRIES_MAX}")


Progress = Optional[Callable[[Event], Any]]


def _sink(progress: Progress) -> Optional[Callable[[str, dict], Any]]:
    if progress is None:
        return None
    return lambda kind, fields: progress(Event(kind, fields))


class Ledger:
    """The ledger quillan --ledger keeps: an SQLite file (created on first
    use) or a ``postgresql://`` URI. Give it to a session's call as
    ``ledger=`` and the call is recorded as the command line records it.
    Records are dicts of the ledger's columns (docs/ledger.md)."""

    def __init__(self, where: Union[str, os.PathLike], *, spool: Union[str, os.PathLike, None] = None) -> None:
        if not hasattr(_core, "Ledger"):
            raise _refuse("This quillan was built without the ledger.")
        self._core = _core.Ledger(os.fspath(where), "" if spool is None else os.fspath(spool))

    @property
    def where(self) -> str:
        return self._core.where

    def list(self, *, board_id: str = "", image_sha256: str = "", station: str = "", since_ms: Optional[int] = None,
             until_ms: Optional[int] = None, failed: bool = False) -> list[dict]:
        """The records that match, oldest first."""
        return self._core.list(board_id, image_sha256, station, since_ms, until_ms, failed)

    def find(self, uuid: str) -> Optional[dict]:
        return self._core.find(uuid)

    def verify(self) -> list[dict]:
        """Each station's chain walked: its first break each (station, uuid, seq, what); empty when whole."""
        return self._core.verify()

    def sync(self) -> int:
        """PostgreSQL: sends what waits in the spool; how many records."""
        return self._core.sync()

    def __repr__(self) -> str:
        return f"quillan.Ledger({self.where!r})"


def _kept(ledger: Optional[Ledger]) -> Any:
    if ledger is None:
        return None
    if not isinstance(ledger, Ledger):
        raise _refuse(f"ledger must be a quillan.Ledger, not {type(ledger).__name__}")
    return ledger._core


class PortInfo(NamedTuple):
    """A serial port of the machine. The USB fields are set only for USB
    adapters (``usb`` true)."""

    path: str
    name: str
    driver: str = ""
    usb: bool = False
    vendor_id: int = 0
    product_id: int = 0
    serial: str = ""
    manufacturer: str = ""
    product: str = ""

    @property
    def selector(self) -> Optional[str]:
        """The ``usb:VID:PID[:SERIAL]`` that picks this adapter; None for a port that is not USB."""
        if not self.usb:
            return None
        return f"usb:{self.vendor_id:04x}:{self.product_id:04x}" + (f":{self.serial}" if self.serial else "")


def list_ports() -> list[PortInfo]:
    """Every serial port of the machine, in name order (ttyS2 before ttyS10),
    as ``quillan --list-ports`` shows them."""
    return [PortInfo(*p) for p in _core.list_ports()]


def find_port(selector: str, ports: Optional[Iterable[PortInfo]] = None) -> str:
    """The path of the one port ``selector`` (``usb:VID:PID``,
    ``usb:VID:PID:SERIAL``, ``usb-serial:SERIAL``) names among ``ports``
    (default: ``list_ports()``). PortError when none matches; Error (code
    ``invalid_argument``) for a malformed selector or one that several match."""
    return _core.find_port(selector, [tuple(p) for p in (list_ports() if ports is None else ports)])


class Session:
    """A serial port with a board or a serving station behind it. Every call
    waits on the line without holding the GIL. Use it as a context manager,
    or call close(): closing puts the port's settings back."""

    def __init__(self, port: Union[str, os.PathLike], baud: int = 115200) -> None:
        self._core = _core.Session(os.fspath(port), baud)

    @property
    def port(self) -> str:
        """The device path that was opened, or a remote port's address as given."""
        return self._core.path

    @property
    def settings(self) -> str:
        """The line settings, as ``"115200 8N1"``."""
        return self._core.settings

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._core.closed

    def close(self) -> None:
        """Closes the port, its settings put back. During a call (from another
        thread, or from a progress callable) the call ends with Error (code
        ``"closed"``); from another thread, close returns once it has."""
        self._core.close()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def identify(self, *, tries: int = 3, progress: Progress = None) -> BoardInfo:
        """Asks the board for its version, up to ``tries`` times. Returns a
        BoardInfo: ``state`` (``"bootloader"`` or ``"application"``) and
        ``version``, the text the board answered. Timeout when none answers;
        Error (code ``invalid_argument``) for ``tries`` outside 1 to 100."""
        return BoardInfo(*self._core.identify(_tries(tries), _sink(progress)))

    def update(self, image: Union[str, os.PathLike, bytes, Image], verify: bool = True, progress: Progress = None,
               *, format: Optional[str] = None, tries: int = 3, ledger: Optional["Ledger"] = None) -> BoardInfo:
        """Flashes the image (a path to a raw, HEX, S-record or ELF file, the
        bytes of one, or an Image) and starts the application. ``format``
        (raw, hex, srec, elf) overrides the file name's extension; bytes
        without it are raw. With ``verify`` every written block is read back.
        ``tries`` (1 to 100) counts the version queries that look for the
        board before the update; every request of the update itself has its
        own four attempts, as on the command line.

        Returns a BoardInfo of what answered last: normally ``state``
        ``"application"`` and the new application's ``version`` text.
        Raises Timeout (no board), VerifyError, ImageError, FileError (an
        image file that cannot be read), PortLost, Error.

        With ``ledger`` the update is recorded there as the command line
        records it, before the result or the exception leaves."""
        tries = _tries(tries)
        loaded = _image_of(image, format)
        name = os.fspath(image) if isinstance(image, (str, os.PathLike)) else ""
        shown = format or (_core.image_format_name(name) if name else "raw")
        return BoardInfo(*self._core.update(loaded._core, verify, tries, _sink(progress), _kept(ledger), name, shown))

    def read_memory(self, address: int, length: int, progress: Progress = None, *,
                    ledger: Optional["Ledger"] = None) -> bytes:
        """Returns ``length`` bytes of board memory from ``address`` on (read in
        whole blocks). The range must lie below 2**32: Error (code
        ``invalid_argument``) otherwise, before anything is sent."""
        address = _whole("address", address, 0, 0xFFFFFFFF, "0 to 0xffffffff")
        length = _whole("length", length, 0, 0x100000000 - address,
                        f"0 to {0x100000000 - address:#x} (the range must end by 2**32)")
        return self._core.read_memory(address, length, _sink(progress), _kept(ledger))

    def put(self, local: Union[str, os.PathLike], remote: Optional[str] = None, *, verify: bool = False,
            progress: Progress = None, ledger: Optional["Ledger"] = None) -> None:
        """Sends a local file to the serving station, as ``remote`` (default: the local file's name)."""
        local = os.fspath(local)
        self._core.put(local, remote if remote is not None else os.path.basename(local), verify, _sink(progress),
                       _kept(ledger))

    def get(self, remote: str, local: Union[str, os.PathLike, None] = None, *, verify: bool = False,
            progress: Progress = None, ledger: Optional["Ledger"] = None) -> None:
        """Fetches a file from the serving station into ``local`` (default: its name, here)."""
        self._core.get(remote, os.fspath(local) if local is not None else remote, verify, _sink(progress),
                       _kept(ledger))

    def list(self, path: str = ".", progress: Progress = None, *, ledger: Optional["Ledger"] = None) -> list[str]:
        """Returns the names in the serving station's folder, as os.listdir gives them (no "." or "..")."""
        return self._core.list(path, _sink(progress), _kept(ledger))

    def remove(self, remote: str, progress: Progress = None, *, ledger: Optional["Ledger"] = None) -> None:
        """Removes a file on the serving station."""
        self._core.remove(remote, _sink(progress), _kept(ledger))

    def serve(self, folder: Union[str, os.PathLike, None] = None, stop: Optional[Callable[[], bool]] = None,
              progress: Progress = None) -> None:
        """Serves ``folder`` (default: the working folder) to a master until stop() returns true.

        No name the master sends reaches outside the folder. stop is called
        while the line is quiet, at least every 50 ms; without it serving ends
        only with the port (or Ctrl-C). FileError when the folder cannot be
        read."""
        self._core.serve("" if folder is None else os.fspath(folder), stop, _sink(progress))

    def role_change(self, progress: Progress = None) -> None:
        """Hands the master's role to the other station."""
        self._core.role_change(_sink(progress))

    def __repr__(self) -> str:
        return f"quillan.Session({self._core.path!r}{', closed' if self.closed else ''})"


def open(port: Union[str, os.PathLike], baud: int = 115200) -> Session:  # noqa: A001 - the module's verb
    """Opens the port exclusively at ``baud``, 8N1: a Session to use in a
    ``with`` block. ``port`` is a device (``/dev/ttyUSB0``, ``COM3``), a USB
    adapter's selector (``usb:0403:6001``, ``usb:0403:6001:A10K``,
    ``usb-serial:A10K``), or a port on another machine (``rfc2217://HOST:PORT``,
    ``tcp://HOST:PORT``). PortError when it cannot be opened."""
    return Session(port, baud)
