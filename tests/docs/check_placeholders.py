#!/usr/bin/env python3
"""Fails on a placeholder left unfilled in the README or a page under doc/.

A placeholder is an ALL-CAPS name with an underscore standing on its own
(ADAPTER_TABLE, LIMIT_MS): a name the pages use that no source, build or
test file of the tree knows. Real names (TKW_COM2, ASYNC_LOW_LATENCY) are
in the code; parts of a path or an option (usb-FTDI_A10K5-port0,
-DCMAKE_TOOLCHAIN_FILE) are not names of their own.
    check_placeholders.py SOURCE_DIR
"""

import os
import re
import sys

NAME = re.compile(r"(?<![\w/.-])[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+(?![\w/.-])")
SOURCES = (".cpp", ".h", ".py", ".cmake", ".sh", ".bash", ".txt", ".json", ".scd", ".cfg")
SKIPPED = {".git", "doc", "build"}


def names_in(text):
    return set(NAME.findall(text))


def known_names(root):
    known = set()
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [d for d in subfolders
                         if d not in SKIPPED and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))]
        for name in files:
            path = os.path.join(folder, name)
            if os.path.samefile(path, __file__):
                continue  # its own sample
            launcher = os.access(path, os.X_OK) and folder.endswith(("tools", os.path.join("python", "bin")))
            if name.endswith(SOURCES) or launcher:
                with open(path, encoding="utf-8", errors="replace") as f:
                    known |= names_in(f.read())
    return known


def pages(root):
    yield os.path.join(root, "README.md")
    doc = os.path.join(root, "doc")
    for name in sorted(os.listdir(doc)):
        if name.endswith(".md"):
            yield os.path.join(doc, name)


def main():
    root = sys.argv[1]
    # The rule must tell the placeholders the pages once held from the names
    # they mean.
    sample = ("above the LIMIT_MS ms\nADAPTER_TABLE\nits identification ANSWER_MS ms after\n"
              "`TKW_COM2=/dev/ttyUSB0`, usb-FTDI_A10K5-port0, -DCMAKE_TOOLCHAIN_FILE=x, ENV{ID_MM_DEVICE_IGNORE}")
    known = known_names(root)
    found = sorted(names_in(sample) - known)
    if found != ["ADAPTER_TABLE", "ANSWER_MS", "LIMIT_MS"]:
        sys.exit("check_placeholders: the rule finds %s in its sample" % found)
    failures = 0
    for path in pages(root):
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                for name in sorted(names_in(line) - known):
                    print("%s:%d: %s is a placeholder: no file of the tree knows the name" %
                          (os.path.relpath(path, root), number, name))
                    failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
