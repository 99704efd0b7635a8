"""Files that appear whole or not at all: a spool entry, an export, a
fleet's summary. Each is written aside in its own folder, synced, then
renamed over the last one, so that a full disk or a crash leaves the old
file or the new one, never half of either.
"""

import errno
import os
import stat


def write_whole(path, text, mode=0o666, sync_folder=False):
    """`text` in `path`, whole or not at all; OSError when it cannot be.
    `sync_folder` also makes the rename itself last through a power cut."""
    folder = os.path.dirname(path) or "."
    aside = os.path.join(folder, ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
    try:
        try:
            # Made afresh, never opened through what may already lie there.
            fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        except FileExistsError:
            # Left by a process of the same pid that did not get to finish.
            os.unlink(aside)
            fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(aside, path)
    except BaseException:
        try:
            os.unlink(aside)
        except OSError:
            pass
        raise
    if sync_folder:
        try:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        except OSError:
            pass


_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"))


def open_regular(path):
    """`path` opened for reading in binary, when it is a regular file: a
    folder, a FIFO (whose open would wait for a writer), a device (endless,
    as /dev/zero) is OSError, saying which, before anything is read."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            what = next((name for test, name in _KINDS if test(mode)), "no regular file")
            raise OSError(errno.EINVAL, "%s, not a file" % what)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
