"""Files that appear whole or not at all: a spool entry, an export, a
fleet's summary. Each is written aside in its own folder, synced, then
renamed over the last one, so that a full disk or a crash leaves the old
file or the new one, never half of either.
"""

import os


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
