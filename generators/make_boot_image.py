#!/usr/bin/env python3
"""Makes the TKW boot disk: a 1.44 MB FAT12 floppy image.

    make_boot_image.py --boot-sector=BOOTSECT.BIN --program=TKWBOOT.BIN
                       [--file=NAME=PATH ...] OUTPUT

Sector 0 is the boot sector with the volume's parameter block written in;
the reserved sectors after it hold the program, which the boot sector loads
whole; the files (TKW.ARG, ORV.CFG, ...) are ordinary files of the volume,
for a technician to change with mtools without rebuilding. The same image
boots from a floppy and, written to a USB stick, as a hard disk.

The image is the same for the same inputs: every file carries one fixed
date, and the volume one fixed serial number.
"""

import argparse
import math
import struct
import sys

SECTOR = 512
# A 1.44 MB floppy.
TOTAL_SECTORS = 2880
SECTORS_PER_TRACK = 18
HEADS = 2
MEDIA = 0xF0
SECTORS_PER_CLUSTER = 1
FAT_COUNT = 2
ROOT_ENTRIES = 224
ENTRY = 32
FAT12_CLUSTER_LIMIT = 4085
FIRST_CLUSTER = 2
END_OF_CHAIN = 0xFFF
# The parameter block's place in the boot sector: after the jump, before
# the code.
BPB_START = 3
BPB_END = 62
BOOT_SIGNATURE_OFFSET = 510
BOOT_SIGNATURE = b"\x55\xAA"
EXTENDED_BOOT_SIGNATURE = 0x29
VOLUME_ID = 0x544B5742
VOLUME_LABEL = b"TKW BOOT   "
ATTRIBUTE_ARCHIVE = 0x20
ATTRIBUTE_VOLUME = 0x08
# 2024-01-01 00:00:00 as FAT keeps dates and times.
FILE_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1
FILE_TIME = 0


def short_name(name):
    """The 8.3 name as a directory entry holds it."""
    base, _, extension = name.upper().partition(".")
    if not base or len(base) > 8 or len(extension) > 3 or "." in extension:
        raise ValueError("%s is not an 8.3 name" % name)
    return base.ljust(8).encode("ascii") + extension.ljust(3).encode("ascii")


def fat12(entries):
    """The FAT's bytes for a list of 12-bit entries."""
    out = bytearray()
    for i in range(0, len(entries), 2):
        low = entries[i]
        high = entries[i + 1] if i + 1 < len(entries) else 0
        out += bytes([low & 0xFF, ((low >> 8) & 0x0F) | ((high & 0x0F) << 4), high >> 4])
    return out


def make_image(boot_sector, program, files):
    if len(boot_sector) != SECTOR or boot_sector[BOOT_SIGNATURE_OFFSET:] != BOOT_SIGNATURE:
        raise ValueError("the boot sector must be one sector ending in 55 AA")
    program_sectors = math.ceil(len(program) / SECTOR)
    reserved = 1 + program_sectors
    root_sectors = ROOT_ENTRIES * ENTRY // SECTOR
    # The smallest FAT that covers the clusters left beside it.
    sectors_per_fat = 1
    while True:
        data_sectors = TOTAL_SECTORS - reserved - FAT_COUNT * sectors_per_fat - root_sectors
        clusters = data_sectors // SECTORS_PER_CLUSTER
        if math.ceil((clusters + FIRST_CLUSTER) * 3 / 2 / SECTOR) <= sectors_per_fat:
            break
        sectors_per_fat += 1
    if clusters <= 0 or clusters >= FAT12_CLUSTER_LIMIT:
        raise ValueError("the program leaves no room for a FAT12 volume")

    image = bytearray(TOTAL_SECTORS * SECTOR)
    bpb = struct.pack("<8sHBHBHHBHHHIIBBBI11s8s", b"TKW BOOT", SECTOR, SECTORS_PER_CLUSTER,
                      reserved, FAT_COUNT, ROOT_ENTRIES, TOTAL_SECTORS, MEDIA, sectors_per_fat,
                      SECTORS_PER_TRACK, HEADS, 0, 0, 0, 0, EXTENDED_BOOT_SIGNATURE, VOLUME_ID,
                      VOLUME_LABEL, b"FAT12   ")
    assert len(bpb) == BPB_END - BPB_START
    image[0:SECTOR] = boot_sector
    image[BPB_START:BPB_END] = bpb
    image[SECTOR:SECTOR + len(program)] = program

    fat_start = reserved * SECTOR
    root_start = (reserved + FAT_COUNT * sectors_per_fat) * SECTOR
    data_start = root_start + root_sectors * SECTOR
    entries = [0xF00 | MEDIA, END_OF_CHAIN]
    directory = bytearray()
    directory += struct.pack("<11sB10xHHHI", VOLUME_LABEL, ATTRIBUTE_VOLUME, FILE_TIME,
                             FILE_DATE, 0, 0)
    cluster = FIRST_CLUSTER
    cluster_bytes = SECTORS_PER_CLUSTER * SECTOR
    for name, data in files:
        count = math.ceil(len(data) / cluster_bytes)
        first = cluster if count else 0
        for i in range(count):
            entries.append(cluster + 1 if i + 1 < count else END_OF_CHAIN)
            offset = data_start + (cluster - FIRST_CLUSTER) * cluster_bytes
            piece = data[i * cluster_bytes:(i + 1) * cluster_bytes]
            image[offset:offset + len(piece)] = piece
            cluster += 1
        if cluster - FIRST_CLUSTER > clusters:
            raise ValueError("the files do not fit the volume")
        directory += struct.pack("<11sB10xHHHI", short_name(name), ATTRIBUTE_ARCHIVE,
                                 FILE_TIME, FILE_DATE, first, len(data))
    if len(directory) > ROOT_ENTRIES * ENTRY:
        raise ValueError("too many files")
    table = fat12(entries)
    for copy in range(FAT_COUNT):
        start = fat_start + copy * sectors_per_fat * SECTOR
        image[start:start + len(table)] = table
    image[root_start:root_start + len(directory)] = directory
    return bytes(image)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boot-sector", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--file", action="append", default=[], metavar="NAME=PATH",
                        help="a file of the volume, by its 8.3 name")
    parser.add_argument("output")
    args = parser.parse_args()
    files = []
    for item in args.file:
        name, _, path = item.partition("=")
        with open(path, "rb") as source:
            files.append((name, source.read()))
    with open(args.boot_sector, "rb") as source:
        boot_sector = source.read()
    with open(args.program, "rb") as source:
        program = source.read()
    try:
        image = make_image(boot_sector, program, files)
    except ValueError as error:
        sys.exit("make_boot_image: %s" % error)
    with open(args.output, "wb") as out:
        out.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
