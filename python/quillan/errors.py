"""The exceptions quillan raises: one hierarchy under quillan.Error.

Each carries the message the command line prints for the same failure, and
``code``, the library's name for it (``"no_reply"``, ``"verify_mismatch"``, ...).
"""


class Error(Exception):
    """Any failure of quillan."""

    code: str = "error"


class PortError(Error):
    """The port could not be opened or set up."""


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
