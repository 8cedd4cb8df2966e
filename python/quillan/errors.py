"""The exceptions quillan raises: one hierarchy under quillan.Error.

Each message is a plain sentence, ``code`` is the library's name for the
cause (``"no_reply"``, ``"verify_mismatch"``, ``"closed"``, ...), and ``steps``
names the steps that failed because of it, innermost first (``("block_read_failed",)``;
the event stream's ``what`` of its failure lines; empty where no step is named). A local
file that cannot be opened, read or written raises a FileError that is also
the OSError of its cause (FileNotFoundError, PermissionError, IsADirectoryError,
...), with ``errno``, ``strerror`` and ``filename`` set.
"""

from __future__ import annotations

import os


class Error(Exception):
    """Any failure of quillan."""

    code: str = "error"
    steps: tuple[str, ...] = ()


class PortError(Error):
    """The port could not be found, opened or set up."""


class PortLost(Error):
    """The port's device vanished during the call."""


class Timeout(Error):
    """No reply came within the time-out and its retries."""


class Refused(Error):
    """The other side answered, and said no."""


class VerifyError(Error):
    """A block read back differs from the one written."""


class ImageError(Error):
    """The image cannot be flashed as it is."""


class FileError(Error):
    """A local file could not be read or written, or a transfer came out wrong."""


_with_os_error: dict[tuple[type, type], type] = {}


def _file_error(class_name: str, message: str, code: str, errno: int, filename: str) -> Error:
    """The error of ``class_name`` that is also the OSError subclass of ``errno``."""
    base = globals()[class_name]
    os_class = type(OSError(errno, ""))
    cls = _with_os_error.get((base, os_class))
    if cls is None:
        cls = type(base.__name__, (base, os_class), {
            "__module__": __name__,
            "__doc__": f"{base.__name__} that is also {os_class.__name__}.",
            "__str__": lambda self: self.message,
        })
        _with_os_error[(base, os_class)] = cls
    error = cls(errno, os.strerror(errno), filename)
    error.message = message
    error.code = code
    return error
