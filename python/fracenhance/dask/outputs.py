"""Outputs that cannot lose an input or an old output: an output that is
the input is refused before any work, and a result is written under a
temporary name beside the output and renamed into place only once it is
complete, so that a failure leaves the old output as it was."""
import errno
import os
import shutil
import stat
import tempfile
import time

# The tool's pattern for its temporary files: hidden, in the output's
# directory, so that the rename stays within one file system.
_PREFIX = ".fracenhance-"


def _entry(path):
    """The output's own directory entry: its directory resolved, the entry
    itself not followed, since the rename replaces that entry."""
    directory, name = os.path.split(os.path.abspath(path))
    return os.path.join(os.path.realpath(directory), name)


def check_not_input(source, output):
    """Raises ValueError when writing output would replace or remove the
    input source: the same file or directory, or a directory holding it.
    A link at the output name is replaced itself, so it never counts."""
    entry = _entry(output)
    resolved = os.path.realpath(source)
    same = resolved == entry or resolved.startswith(entry.rstrip("/") + "/")
    try:
        replaced, read = os.lstat(entry), os.stat(resolved)
        same = same or (replaced.st_dev, replaced.st_ino) == (read.st_dev, read.st_ino)
    except OSError:
        pass
    if same:
        raise ValueError(f"Output would replace an input: {source} writes {output}")


def check_writable(path):
    """Raises OSError "Failed to write: PATH (REASON)" unless the output's
    directory exists and this process may make entries in it: checked
    before any work, so that a run cannot fail there at its end."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        reason = errno.ENOTDIR if os.path.lexists(directory) else errno.ENOENT
    elif not os.access(directory, os.W_OK | os.X_OK):
        reason = errno.EACCES
    else:
        return
    raise write_failure(path, OSError(reason, os.strerror(reason)))


def _mode_for(path, fresh):
    """The permission bits the new output gets: the old output's, else
    fresh under the process's umask."""
    try:
        existing = os.lstat(path)
        if stat.S_ISREG(existing.st_mode) or stat.S_ISDIR(existing.st_mode):
            return stat.S_IMODE(existing.st_mode) & 0o777
    except FileNotFoundError:
        pass
    # umask can only be read by setting it; it is put back at once.
    mask = os.umask(0)
    os.umask(mask)
    return fresh & ~mask


def write_failure(path, error):
    """The one line of an output that could not be written: the tool's
    first line, with the system's reason."""
    failure = OSError(f"Failed to write: {path} ({error.strerror or error})")
    failure.errno = error.errno
    return failure


class _Reported:
    """A file whose failed writes name the output rather than the
    temporary file they went to."""

    def __init__(self, file, path):
        self.file, self.path = file, path

    def write(self, data):
        try:
            return self.file.write(data)
        except OSError as e:
            raise write_failure(self.path, e) from None

    def seek(self, *position):
        return self.file.seek(*position)

    def tell(self):
        return self.file.tell()


def replace_file(path, write):
    """Calls write(file) on a temporary file beside path, open for binary
    writing, then renames it to path. On any failure the temporary file is
    removed and path is untouched; a failure of the file itself raises
    OSError "Failed to write: PATH (REASON)"."""
    if os.path.isdir(path) and not os.path.islink(path):
        raise IsADirectoryError(f"Failed to write: {path} (Is a directory)")
    mode = _mode_for(path, 0o666)
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=_PREFIX, dir=os.path.dirname(os.path.abspath(path)))
    except OSError as e:
        raise write_failure(path, e) from None
    try:
        with os.fdopen(descriptor, "w+b") as file:
            write(_Reported(file, path))
            try:
                file.flush()
                os.fchmod(file.fileno(), mode)
                os.fsync(file.fileno())
            except OSError as e:
                raise write_failure(path, e) from None
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def replace_directory(path, write):
    """Calls write(directory) on a temporary directory beside path, then
    swaps it in: the old output is renamed aside, the new one renamed to
    path, and the old one removed last. On a failure before the swap the
    temporary directory is removed and path is untouched."""
    if os.path.lexists(path) and not os.path.isdir(path):
        raise NotADirectoryError(f"Failed to write: {path} (Not a directory)")
    mode = _mode_for(path, 0o777)
    parent = os.path.dirname(os.path.abspath(path))
    try:
        temporary = tempfile.mkdtemp(prefix=_PREFIX, dir=parent)
    except OSError as e:
        raise write_failure(path, e) from None
    try:
        write(temporary)
        os.chmod(temporary, mode)
        if not os.path.lexists(path):
            os.rename(temporary, path)
            return
        # Aside into a directory of a unique name, which is removed whole
        # (a link there is removed, never followed).
        aside = tempfile.mkdtemp(prefix=_PREFIX, dir=parent)
        old = os.path.join(aside, "old")
        try:
            os.rename(path, old)
        except BaseException:
            os.rmdir(aside)
            raise
        try:
            os.rename(temporary, path)
        except BaseException:
            os.rename(old, path)
            os.rmdir(aside)
            raise
    except BaseException:
        _remove_while_written(temporary)
        raise
    shutil.rmtree(aside)


def _remove_while_written(directory, seconds=30):
    """Removes a directory that tasks of a failed computation may still be
    writing into (their store writes only into a directory that exists):
    again while a file written meanwhile keeps it there."""
    deadline = time.monotonic() + seconds
    while os.path.lexists(directory) and time.monotonic() < deadline:
        shutil.rmtree(directory, ignore_errors=True)
        if os.path.lexists(directory):
            time.sleep(0.01)
