"""The exceptions of bgzftools, and how the native side raises them."""

import errno as _errno


class Error(Exception):
    """A failure of bgzftools, with the message the tools print for it."""


class IndexMismatch(Error):
    """An index that does not belong to its data file (another file, or the file changed
    since), or a chromosome record that does not fit its index."""


class DamagedFile(Error):
    """An index or data file that is damaged, cut short or not of its format."""


class InvalidQuery(Error, ValueError):
    """A query or argument that cannot be answered as given."""


_KINDS = {"mismatch": IndexMismatch, "damaged": DamagedFile, "invalid": InvalidQuery}


def _raise(kind, error, message):
    """Called by the native side for a failed call."""
    message = message.rstrip("\n")
    if kind == "cannot_open" and error:
        if error == _errno.ENOENT:
            raise FileNotFoundError(error, message)
        if error in (_errno.EACCES, _errno.EPERM):
            raise PermissionError(error, message)
        raise OSError(error, message)
    raise _KINDS.get(kind, Error)(message)
