"""quillan: firmware updates, memory read-out and the file service over one serial line."""

import os
from typing import Any, Callable, Iterable, Literal, NamedTuple, Optional, Union

from .errors import Error as Error, FileError as FileError, ImageError as ImageError, PortError as PortError
from .errors import PortLost as PortLost, Refused as Refused, Timeout as Timeout, VerifyError as VerifyError

APP_START: int
APP_END: int
BLOCK_SIZE: int

class BoardInfo(NamedTuple):
    """What a version query showed: ``"bootloader"`` or ``"application"``, and the version text."""
    state: Literal["bootloader", "application"]
    version: str

# The event stream's line names (docs/events.md).
EventKind = Literal["version", "timeout", "retry", "erase", "block", "verify", "file", "state", "signature", "lost"]

class Event:
    """One step the library reported, as a line of the event stream: ``kind`` its ``event``, its fields as attributes."""
    kind: EventKind
    fields: dict[str, Any]
    def __init__(self, kind: EventKind, fields: dict[str, Any]) -> None: ...
    def __getattr__(self, name: str) -> Any: ...

Progress = Optional[Callable[[Event], Any]]
ImageSource = Union[str, os.PathLike[str], bytes, bytearray, memoryview, "Image"]

class Image:
    """A firmware image as it will be flashed: the bytes from ``APP_START`` on."""
    data: bytes
    @property
    def size(self) -> int:
        """Bytes from APP_START to the end of the image's data."""
    @property
    def ranges(self) -> list[tuple[int, int]]:
        """The address ranges an update writes, as (start, end) with end exclusive."""
    def __len__(self) -> int: ...

def load_image(path: Union[str, os.PathLike[str]]) -> Image:
    """Reads and checks a raw, Intel HEX, S-record or ELF image. FileError (also an OSError) when it cannot be read."""

class PortInfo(NamedTuple):
    """A serial port of the machine; the USB fields are set only for USB adapters."""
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

def list_ports() -> list[PortInfo]:
    """Every serial port of the machine, in name order."""

def find_port(selector: str, ports: Optional[Iterable[PortInfo]] = None) -> str:
    """The path of the one port the selector names among ``ports`` (default: ``list_ports()``)."""

class Ledger:
    """The ledger quillan --ledger keeps: an SQLite file or a ``postgresql://`` URI; records are dicts of its
    columns. Give it to a session's call as ``ledger=`` to record the call."""
    def __init__(self, where: Union[str, os.PathLike[str]], *, spool: Union[str, os.PathLike[str], None] = None) -> None: ...
    @property
    def where(self) -> str: ...
    def list(self, *, board_id: str = "", image_sha256: str = "", station: str = "", since_ms: Optional[int] = None,
             until_ms: Optional[int] = None, failed: bool = False) -> list[dict[str, Any]]: ...
    def find(self, uuid: str) -> Optional[dict[str, Any]]: ...
    def verify(self) -> list[dict[str, Any]]: ...
    def sync(self) -> int: ...

class Session:
    """A serial port with a board or a serving station behind it; close() puts its settings back."""
    def __init__(self, port: Union[str, os.PathLike[str]], baud: int = 115200) -> None: ...
    @property
    def port(self) -> str:
        """The device path that was opened."""
    @property
    def settings(self) -> str:
        """The line settings, as ``"115200 8N1"``."""
    @property
    def closed(self) -> bool:
        """Whether close() was called."""
    def close(self) -> None:
        """Closes the port; during a call, that call ends with Error (code ``"closed"``)."""
    def __enter__(self) -> Session: ...
    def __exit__(self, *exc: object) -> None: ...
    def identify(self, *, tries: int = 3, progress: Progress = None) -> BoardInfo:
        """Returns the board's state and version text, asking up to ``tries`` (1 to 100) times;
        Timeout when none answers."""
    def update(self, image: ImageSource, verify: bool = True, progress: Progress = None, *,
               format: Optional[Literal["raw", "bin", "hex", "ihex", "srec", "elf"]] = None,
               tries: int = 3, ledger: Optional[Ledger] = None) -> BoardInfo:
        """Flashes the image and starts the application. Returns what answered last (normally the new application).
        ``tries`` (1 to 100) counts the version queries that look for the board first; each request of the
        update has its own four attempts."""
    def read_memory(self, address: int, length: int, progress: Progress = None, *,
                    ledger: Optional[Ledger] = None) -> bytes:
        """Returns ``length`` bytes of board memory from ``address`` on; the range must end by 2**32."""
    def put(self, local: Union[str, os.PathLike[str]], remote: Optional[str] = None, *, verify: bool = False,
            progress: Progress = None, ledger: Optional[Ledger] = None) -> None:
        """Sends a local file to the serving station, as ``remote`` (default: the local file's name)."""
    def get(self, remote: str, local: Union[str, os.PathLike[str], None] = None, *, verify: bool = False,
            progress: Progress = None, ledger: Optional[Ledger] = None) -> None:
        """Fetches a file from the serving station into ``local`` (default: its name, here)."""
    def list(self, path: str = ".", progress: Progress = None, *, ledger: Optional[Ledger] = None) -> list[str]:
        """Returns the names in the serving station's folder, without "." and ".."."""
    def remove(self, remote: str, progress: Progress = None, *, ledger: Optional[Ledger] = None) -> None:
        """Removes a file on the serving station."""
    def serve(self, folder: Union[str, os.PathLike, None] = None, stop: Optional[Callable[[], bool]] = None,
              progress: Progress = None) -> None:
        """Serves ``folder`` (default: the working folder) to a master until ``stop()`` returns true (asked at
        least every 50 ms); no name the master sends reaches outside the folder."""
    def role_change(self, progress: Progress = None) -> None:
        """Hands the master's role to the other station."""

def open(port: Union[str, os.PathLike[str]], baud: int = 115200) -> Session:
    """Opens a device (``/dev/ttyUSB0``, ``COM3``) or a USB adapter's selector (``usb:0403:6001``) at ``baud``, 8N1."""
