#!/usr/bin/env python3
"""Makes the modem firmware the downloader carries: payload/loader.hex and
payload/code.hex.

The committed .hex files are the source of truth; this generator is kept so
that they can be made again, byte for byte, and to show how they are laid out.
Running it twice gives the same files.

Both images are Intel HEX streams of extended segment address records (02),
data records of 16 bytes, a start segment address record (03) and the end of
file record (01). Each image is a list of sections; a section is one run of
bytes loaded from offset 0 of its own segment base, so it opens with an
extended segment address record and its offsets follow one another without
gaps. A section whose length is not a multiple of 16 ends with one shorter
record.

The last two data bytes of each image hold the CRC-16/MCRF4XX of all data
bytes before them, low byte first: the modem checks that after the end of
file record.

The flash addresses below are mirrored in payload/firmware_layout.h, which
the simulated modem reads; keep the two in step.

Usage: make_firmware.py [options] [output directory, default: the payload folder]

Without options it makes the shipped files. The options make other firmware
of the same layout, for trying firmware packages: another version in the
name the modem reports, a code image of another size (and so other chunk
counts), a loader of another size, or a loader whose own check fails so
that the modem rejects it.
"""

import argparse
import os
import sys

PARAGRAPH = 16
RECORD_DATA = 16
ID_FIELD = 32  # bytes reserved for the NUL-padded name and version

# ---- Layout (see payload/firmware_layout.h) --------------------------------
CODE_BASE_PARAGRAPH = 0x1000        # flash 0x10000
LOADER_BASE_PARAGRAPH = 0xF800      # flash 0xF8000
RESET_PARAGRAPH = 0xFFFF            # flash 0xFFFF0, where the CPU starts
HEADER_ID_OFFSET = 0x10             # name and version inside a header
HEADER_DATE_OFFSET = 0x30
ENTRY_OFFSET = 0x40                 # first instruction after the header
SECTION_ALIGN = 0x100               # code sections start on 256-byte bounds

CODE_NAME = b"ORVANE MODEM FIRMWARE"
CODE_VERSION = b"V2.31"
LOADER_ID = b"ORVANE FLASH LOADER V1.07"
CODE_DATE = b"1998-06-12"
LOADER_DATE = b"1998-02-27"
CODE_MAGIC = b"ORVC"
LOADER_MAGIC = b"ORVL"
PLATFORM_ID = 13

RECORD_DATA_TYPE = 0x00
RECORD_EOF_TYPE = 0x01
RECORD_SEGMENT_TYPE = 0x02
RECORD_START_TYPE = 0x03


class Rng:
    """xorshift32: small, and the same on every Python."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x

    def below(self, n):
        return self.next() % n

    def byte(self):
        return self.next() & 0xFF

    def word(self):
        return self.next() & 0xFFFF


def crc16_mcrf4xx(data, crc=0xFFFF):
    for b in data:
        x = (crc ^ b) & 0xFF
        x ^= (x << 4) & 0xFF
        crc = ((crc >> 8) ^ (x << 8) ^ (x << 3) ^ (x >> 4)) & 0xFFFF
    return crc


# ---- Content ----------------------------------------------------------------
# Real-mode 16-bit code: functions with a frame, register and memory moves,
# port I/O for the modem's UART and DSP, calls and conditional jumps.

def w16(v):
    return bytes((v & 0xFF, (v >> 8) & 0xFF))


def instruction(rng):
    pick = rng.below(24)
    disp = (rng.below(16) * 2 + 4) & 0xFF
    if pick == 0:
        return b"\xB8" + w16(rng.word())                 # mov ax, imm16
    if pick == 1:
        return b"\x8B\x46" + bytes((disp,))              # mov ax, [bp+d]
    if pick == 2:
        return b"\x89\x46" + bytes((disp,))              # mov [bp+d], ax
    if pick == 3:
        return b"\xE8" + w16(rng.word())                 # call rel16
    if pick == 4:
        return b"\x3D" + w16(rng.below(512))             # cmp ax, imm16
    if pick == 5:
        return bytes((0x74 + rng.below(2), rng.below(0x40) + 2))  # jz/jnz
    if pick == 6:
        return b"\xBA" + w16(0x0300 + rng.below(0x100))  # mov dx, port
    if pick == 7:
        return b"\xEC"                                   # in al, dx
    if pick == 8:
        return b"\xEE"                                   # out dx, al
    if pick == 9:
        return bytes((0x50 + rng.below(8),))             # push r16
    if pick == 10:
        return bytes((0x58 + rng.below(8),))             # pop r16
    if pick == 11:
        return b"\x03\xC3"                               # add ax, bx
    if pick == 12:
        return b"\x33\xC0"                               # xor ax, ax
    if pick == 13:
        return b"\xA1" + w16(rng.below(0x4000) * 2)      # mov ax, [addr]
    if pick == 14:
        return b"\xA3" + w16(rng.below(0x4000) * 2)      # mov [addr], ax
    if pick == 15:
        return b"\xC7\x06" + w16(rng.below(0x4000) * 2) + w16(rng.below(256))
    if pick == 16:
        return b"\x8A\x07"                               # mov al, [bx]
    if pick == 17:
        return b"\x24" + bytes((1 << rng.below(8),))     # and al, imm8
    if pick == 18:
        return b"\x0A\xC4"                               # or al, ah
    if pick == 19:
        return b"\xD1\xE0"                               # shl ax, 1
    if pick == 20:
        return b"\x40"                                   # inc ax
    if pick == 21:
        return b"\xE2" + bytes((0x100 - rng.below(0x20) - 2,))  # loop back
    if pick == 22:
        return b"\x26\x8B\x07"                           # mov ax, es:[bx]
    return b"\xFA" if rng.below(2) else b"\xFB"          # cli / sti


def function(rng):
    body = bytearray(b"\x55\x8B\xEC")                    # push bp; mov bp, sp
    if rng.below(2):
        body += b"\x83\xEC" + bytes((rng.below(16) * 2 + 2,))  # sub sp, n
    for _ in range(4 + rng.below(40)):
        body += instruction(rng)
    body += b"\x8B\xE5\x5D" + (b"\xCB" if rng.below(8) == 0 else b"\xC3")
    if len(body) % 2:
        body += b"\x90"                                  # word alignment
    return bytes(body)


def code_bytes(rng, size):
    out = bytearray()
    while len(out) < size:
        out += function(rng)
    return bytes(out[:size])


MODEM_TEXTS = [
    b"OK", b"CONNECT", b"RING", b"NO CARRIER", b"ERROR", b"NO DIALTONE",
    b"BUSY", b"NO ANSWER", b"CONNECT 1200", b"CONNECT 2400", b"CONNECT 9600",
    b"CONNECT 14400", b"CONNECT 28800", b"CONNECT 33600", b"DELAYED",
    b"BLACKLISTED", b"CARRIER", b"PROTOCOL: LAPM", b"COMPRESSION: V.42BIS",
    b"PROTOCOL: NONE", b"COMPRESSION: NONE", b"DATA", b"FAX", b"VOICE",
    b"S-REGISTER OUT OF RANGE", b"INVALID COMMAND", b"STORED PROFILE 0",
    b"ACTIVE PROFILE:", b"TELEPHONE NUMBERS:", b"LINE IN USE",
]

COUNTRIES = [
    b"GERMANY", b"FRANCE", b"UK", b"ITALY", b"SPAIN", b"AUSTRIA",
    b"SWITZ", b"BELGIUM", b"NETHERL", b"DENMARK", b"SWEDEN", b"NORWAY",
    b"FINLAND", b"PORTUGAL", b"GREECE", b"IRELAND", b"USA", b"JAPAN",
]

LOADER_TEXTS = [
    b"FLASH ID", b"ERASE", b"PROGRAM", b"VERIFY", b"SEGMENT", b"RESTART",
    b"BAD RECORD", b"BAD CRC", b"VPP LOW", b"TIMEOUT",
]


def text_bytes(rng, size, texts):
    out = bytearray()
    while len(out) < size:
        out += texts[rng.below(len(texts))] + b"\r\n\x00"
    return bytes(out[:size])


def sine_table(size, amplitude, period):
    # Integer-only: a parabola per half wave keeps the table the same on
    # every host without floating point.
    out = bytearray()
    i = 0
    while len(out) < size:
        phase = i % period
        half = period // 2
        p = phase % half
        value = 4 * amplitude * p * (half - p) // (half * half)
        if phase >= half:
            value = -value
        out += w16(value & 0xFFFF)
        i += 1
    return bytes(out[:size])


def word_table(rng, size):
    out = bytearray()
    while len(out) < size:
        out += w16(rng.below(0x1000) * 4)
    return bytes(out[:size])


def country_table(size):
    out = bytearray()
    i = 0
    while len(out) < size:
        name = COUNTRIES[i % len(COUNTRIES)]
        out += bytes((i & 0xFF,)) + name.ljust(9, b"\x00") + w16(0x3A + i)
        i += 1
    return bytes(out[:size])


def header(magic, ident, date, size):
    h = bytearray(magic + b"\x01\x00")               # format version 1
    h = h.ljust(HEADER_ID_OFFSET, b"\x00")
    h += ident.ljust(ID_FIELD, b"\x00")
    h += date.ljust(ENTRY_OFFSET - HEADER_DATE_OFFSET, b"\x00")
    assert len(h) == ENTRY_OFFSET and size > ENTRY_OFFSET
    return bytes(h)


# ---- Images -------------------------------------------------------------------

# The code image's plan for each size: (kind, full 16-byte records, bytes in
# a last shorter record).
CODE_PLANS = {
    "shipped": [
        ("startup", 3968, 4), ("code", 3900, 12), ("code", 3500, 6),
        ("words", 128, 0), ("code", 1800, 10), ("texts", 230, 2),
        ("sine", 256, 0), ("code", 700, 8), ("coeffs", 192, 0),
        ("code", 250, 14), ("countries", 44, 1), ("texts", 60, 9),
        ("code", 40, 5), ("words", 16, 0), ("code", 6, 11),
        ("trailer", 2, 6),
    ],
    # About 2 KB: for everything that does not need the size.
    "small": [
        ("startup", 40, 4), ("code", 30, 12), ("texts", 10, 2),
        ("trailer", 2, 6),
    ],
    # Too large for the shipped chunking (over 365,505 bytes as records),
    # so cut into six even chunks, yet within six chunks of 65,535 bytes.
    "large": [
        ("startup", 3968, 4), ("code", 3900, 12), ("code", 3500, 6),
        ("words", 128, 0), ("code", 1800, 10), ("texts", 230, 2),
        ("sine", 256, 0), ("code", 700, 8), ("coeffs", 192, 0),
        ("code", 250, 14), ("countries", 44, 1), ("texts", 60, 9),
        ("code", 40, 5), ("words", 16, 0), ("code", 6, 11),
        ("code", 2400, 7), ("trailer", 2, 6),
    ],
}

# The loader's sizes: bytes of its start section, its texts, its tables.
LOADER_PLANS = {
    "shipped": (3072, 1024, 576),
    "small": (512, 128, 64),
    "large": (3072, 1024, 8192),
}


def code_sections(rng, plan, code_id):
    sections = []
    paragraph = CODE_BASE_PARAGRAPH
    for kind, full, tail in plan:
        size = full * RECORD_DATA + tail
        if kind == "startup":
            data = header(CODE_MAGIC, code_id, CODE_DATE, size)
            data += code_bytes(rng, size - len(data))
        elif kind == "code":
            data = code_bytes(rng, size)
        elif kind == "words":
            data = word_table(rng, size)
        elif kind == "texts":
            data = text_bytes(rng, size, MODEM_TEXTS)
        elif kind == "sine":
            data = sine_table(size, 0x7FFF, 64)
        elif kind == "coeffs":
            data = sine_table(size, 0x2000, 24)
        elif kind == "countries":
            data = country_table(size)
        else:  # trailer: magic, the identification again, then the CRC
            data = (CODE_MAGIC + code_id).ljust(size, b"\x00")
        sections.append((paragraph, bytearray(data)))
        end = paragraph * PARAGRAPH + size
        end = (end + SECTION_ALIGN - 1) // SECTION_ALIGN * SECTION_ALIGN
        paragraph = end // PARAGRAPH
    assert paragraph < LOADER_BASE_PARAGRAPH
    return sections


def loader_sections(rng, plan):
    start_size, texts_size, tables_size = plan
    start = bytearray(header(LOADER_MAGIC, LOADER_ID, LOADER_DATE, start_size))
    start += code_bytes(rng, start_size - len(start))
    texts = text_bytes(rng, texts_size, LOADER_TEXTS)
    tables = word_table(rng, tables_size)
    # The reset vector: a far jump to the loader's entry, the platform
    # identifier, then room for the image check.
    reset = b"\xEA" + w16(ENTRY_OFFSET) + w16(LOADER_BASE_PARAGRAPH)
    reset += bytes((PLATFORM_ID,)) + b"\x00\x00"
    # The texts at 3 KiB and the tables at 4 KiB into the loader's area, as
    # shipped, unless a section before them is larger.
    texts_at = max(3072, start_size) // PARAGRAPH
    tables_at = max(4096, texts_at * PARAGRAPH + texts_size) // PARAGRAPH
    assert (LOADER_BASE_PARAGRAPH + tables_at) * PARAGRAPH + tables_size \
        <= RESET_PARAGRAPH * PARAGRAPH
    return [
        (LOADER_BASE_PARAGRAPH, start),
        (LOADER_BASE_PARAGRAPH + texts_at, bytearray(texts)),
        (LOADER_BASE_PARAGRAPH + tables_at, bytearray(tables)),
        (RESET_PARAGRAPH, bytearray(reset)),
    ]


def seal(sections, broken=False):
    """Stores the image check in the last two data bytes; `broken` stores
    one that does not hold."""
    data = b"".join(bytes(s) for _, s in sections)
    crc = crc16_mcrf4xx(data[:-2]) ^ (0xFFFF if broken else 0)
    last = sections[-1][1]
    last[-2] = crc & 0xFF
    last[-1] = crc >> 8


def record(rtype, offset, data):
    raw = bytes((len(data), offset >> 8, offset & 0xFF, rtype)) + bytes(data)
    raw += bytes(((-sum(raw)) & 0xFF,))
    return ":" + raw.hex().upper()


def hex_text(sections, start_paragraph):
    lines = []
    for paragraph, data in sections:
        assert len(data) <= 0xFFFF
        lines.append(record(RECORD_SEGMENT_TYPE, 0, w16(paragraph)[::-1]))
        for offset in range(0, len(data), RECORD_DATA):
            lines.append(record(RECORD_DATA_TYPE, offset,
                                data[offset:offset + RECORD_DATA]))
    lines.append(record(RECORD_START_TYPE, 0,
                        w16(start_paragraph)[::-1] + w16(ENTRY_OFFSET)[::-1]))
    lines.append(record(RECORD_EOF_TYPE, 0, b""))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(
        description="Makes the modem firmware: loader.hex and code.hex.")
    parser.add_argument("out_dir", nargs="?", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "payload"),
        help="where the two files go (default: the payload folder)")
    parser.add_argument("--version", default=CODE_VERSION.decode(),
                        help="the code's version, after its name in the "
                             "identification the modem reports (default: "
                             "%(default)s)")
    parser.add_argument("--code-size", choices=sorted(CODE_PLANS),
                        default="shipped")
    parser.add_argument("--loader-size", choices=sorted(LOADER_PLANS),
                        default="shipped")
    parser.add_argument("--broken-loader-check", action="store_true",
                        help="a loader whose own check fails: the modem "
                             "rejects it")
    args = parser.parse_args()
    code_id = CODE_NAME + b" " + args.version.encode("ascii")
    if len(code_id) > ID_FIELD:
        parser.error("the name and version take more than %d bytes" % ID_FIELD)
    images = [
        ("loader.hex", loader_sections(Rng(0x4C4F4144),
                                       LOADER_PLANS[args.loader_size]),
         LOADER_BASE_PARAGRAPH, args.broken_loader_check),
        ("code.hex", code_sections(Rng(0x434F4445), CODE_PLANS[args.code_size],
                                   code_id),
         CODE_BASE_PARAGRAPH, False),
    ]
    # A new folder is the usual place for another firmware (a test package's
    # source): make it, as tkw-firmware pack makes its output folder.
    try:
        os.makedirs(args.out_dir, exist_ok=True)
    except OSError as error:
        sys.exit("make_firmware.py: %s cannot be made: %s" % (args.out_dir, error.strerror))
    for name, sections, start, broken in images:
        seal(sections, broken)
        with open(os.path.join(args.out_dir, name), "w", newline="\n") as f:
            f.write(hex_text(sections, start))


if __name__ == "__main__":
    main()
