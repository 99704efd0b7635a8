"""What tkw-trace knows of the loader's protocol and of tkw itself.

Every number and text of the protocol that the other modules use is named
here, and only here. They come from the catalogue the build generates from
the downloader's own headers (tkw_catalogue, beside tkw-trace), so that a
change there reaches the trace reader without an edit.
"""

try:
    import tkw_catalogue as _catalogue
except ImportError:
    _catalogue = None

if _catalogue is None:
    # ---- Stand-in for the generated catalogue. This block goes once the
    # generated catalogue (tkw_catalogue.py) is built beside tkw-trace; the
    # values are those of the downloader's headers, in the catalogue's shape.
    import types

    _catalogue = types.SimpleNamespace(
        STATUS={"ModemNotResponding": 13, "HandshakeComplete": 14, "HandshakeFailed": 15,
                "PlatformNotCompatible": 16, "CountryNotCompatible": 18, "Success": 20, "Erasing": 21, "Erased": 22,
                "BadLineChecksum": 24, "BadVoltage": 29, "UnknownMessage": 31,
                "UnexpectedByte": 32},
        MESSAGES={
            1: "Download Aborted by User", 3: " OK",
            4: "  ERROR(%02d) Unknown parameter in command line\n",
            5: "  ERROR(%02d) Non Hexidecimal number\n", 6: "  ERROR(%02d) Syntax error in /A\n",
            7: "  ERROR(%02d) Unsupported bit rate\n", 8: "  ERROR(%02d) Syntax error in /B\n",
            9: "  ERROR(%02d) Unsupported COM port\n", 10: "  ERROR(%02d) Syntax error in /C\n",
            11: "  ERROR(%02d) Unsupported IRQ number\n", 12: "  ERROR(%02d) Syntax error in /I\n",
            13: "  ERROR(%02d) Modem not responding\n", 14: "  Handshake complete",
            15: "  ERROR(%02d) Handshake failed\n",
            16: "  ERROR(%02d) Modem platform not compatible with TKW\n",
            18: "  ERROR(%02d) Modem target country not compatible with TKW\n",
            20: "  Modem reports successful download!", 21: "  Erasing *FLASH* memory",
            22: "  Erasure complete!", 23: "  Looking for modem",
            24: "  ERROR(%02d) Modem reports bad line checksum\n",
            25: "  ERROR(%02d) Modem reports bad CRC\n",
            26: "  ERROR(%02d) Modem reports inter-gap timeout\n",
            27: "  ERROR(%02d) Modem reports block erase error\n",
            28: "  ERROR(%02d) Modem reports write error\n",
            29: "  ERROR(%02d) Modem reports bad programming voltage\n",
            30: "  ERROR(%02d) Modem code is corrupted\nProgram terminated\n",
            31: "  ERROR(31) Unknown message encountered\n",
        },
        GUARDS={
            "EntrySequence": (0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0xE1, 0x78, 0xB4, 0x4B),
            "ReadyAnswers": (0x8A, 0x9B, 0xAC), "ProbeByte": 0x5C,
            "LoaderConfirm": (0xD2, 0x2D), "CodeConfirm": (0xE4, 0x4E),
            "LoaderStageByte": 0x02, "CodeStageByte": 0x04, "RefusalByte": 0x00,
            "XonByte": 0x11, "XoffByte": 0x13, "ProbeSendRate": 19200, "ProbeEchoRate": 9600,
            "PlatformTable": (13, 12, 2, 9),
        },
        BITS_PER_CHARACTER=10,
    )
    # ---- end of the stand-in.

_STATUS = _catalogue.STATUS
_GUARDS = _catalogue.GUARDS

# ---- the line -------------------------------------------------------------

# Start bit, eight data bits, stop bit: a byte's time on the line.
BITS_PER_CHARACTER = _catalogue.BITS_PER_CHARACTER

XON = _GUARDS["XonByte"]
XOFF = _GUARDS["XoffByte"]

# The PC's timer tick, in seconds, and how long the PC waits for its
# transmit ring to drain while the modem holds XOFF.
TICK = 65536 / 1193182
DRAIN_LIMIT = 180 * TICK

# ---- the handshake ----------------------------------------------------------

ENTRY_SEQUENCE = tuple(_GUARDS["EntrySequence"])
READY_ANSWERS = frozenset(_GUARDS["ReadyAnswers"])
PROBE_BYTE = _GUARDS["ProbeByte"]
PROBE_SEND_RATE = _GUARDS["ProbeSendRate"]
PROBE_ECHO_RATE = _GUARDS["ProbeEchoRate"]
# In the order tkw's table has them, as a message names them.
PLATFORMS = tuple(_GUARDS["PlatformTable"])
REFUSAL = _GUARDS["RefusalByte"]

# The identification after the echo: platform, then country, which must be 0.
IDENT_LENGTH = 4
IDENT_PLATFORM = 1
IDENT_COUNTRY = 2
ACCEPTED_COUNTRY = 0

LOADER_STAGE = "loader"
CODE_STAGE = "code"
# The stage selector byte: the stage it opens and the confirmation after it.
SELECTORS = {
    _GUARDS["LoaderStageByte"]: (LOADER_STAGE, tuple(_GUARDS["LoaderConfirm"])),
    _GUARDS["CodeStageByte"]: (CODE_STAGE, tuple(_GUARDS["CodeConfirm"])),
}

# The modem's two reports on its erase: erasing, then erased.
ERASE_REPORTS = 2

# orv.cfg's commands each end with a carriage return.
CR = 0x0D

# ---- status codes -----------------------------------------------------------

MODEM_NOT_RESPONDING = _STATUS["ModemNotResponding"]
HANDSHAKE_FAILED = _STATUS["HandshakeFailed"]
PLATFORM_NOT_COMPATIBLE = _STATUS["PlatformNotCompatible"]
SUCCESS = _STATUS["Success"]
ERASING = _STATUS["Erasing"]
ERASED = _STATUS["Erased"]
UNKNOWN_MESSAGE = _STATUS["UnknownMessage"]
UNEXPECTED_BYTE = _STATUS["UnexpectedByte"]
# The modem's error reports, the only bytes during the sending that keep
# their value as the status.
MODEM_ERRORS = range(_STATUS["BadLineChecksum"], _STATUS["BadVoltage"] + 1)
# What a download ends with by the protocol's own rules; any other status is
# a byte of the modem's taken as it came.
DOWNLOAD_OUTCOMES = frozenset((MODEM_NOT_RESPONDING, HANDSHAKE_FAILED, PLATFORM_NOT_COMPATIBLE,
                               _STATUS["CountryNotCompatible"], SUCCESS) + tuple(MODEM_ERRORS))

# ---- phase names ------------------------------------------------------------
#
# tkw-trace's phases are finer than the stages of the download: each stage
# ("loader: ...", "code: ...") goes through the handshake's phases.

PHASE_BEFORE_ENTRY = "before the entry sequence"
PHASE_ENTRY = "entry sequence"
PHASE_READY = "ready answer"
PHASE_PROBE = "probe and echo"
PHASE_IDENT = "identification"
PHASE_SELECTOR = "stage selector"
PHASE_ERASE = "erase reports"
PHASE_IMAGE = "image"  # the image of a stage past the code; the two named stages are their own phases
PHASE_VERDICT = "verdict"
PHASE_RESET = "reset pause"
PHASE_RESTART = "modem restart before orv.cfg"
PHASE_CONFIG = "orv.cfg line"  # and the line's number


def stage_name(count):
    """The name of the count'th stage of the download."""
    if count == 1:
        return LOADER_STAGE
    if count == 2:
        return CODE_STAGE
    return "stage %d" % count


# ---- statuses as tkw reports them -------------------------------------------


def status_of_byte(value):
    """A status byte from the modem as tkw reads it: a signed char."""
    return value if value < 128 else value - 256


def _message_line(code, text):
    # The catalogue holds tkw's own formats: the code in "%02d", blanks
    # around the text, a second line after some.
    if "%02d" in text:
        text = text.replace("%02d", "%02d" % code)
    return text.strip().split("\n")[0]


_MESSAGES = {code: _message_line(code, text) for code, text in _catalogue.MESSAGES.items() if text}
_UNKNOWN = _MESSAGES.pop(UNKNOWN_MESSAGE)


def message_of(status):
    """The first line of what tkw prints for a status: codes without a message
    of their own read as the unknown message, whatever their number."""
    return _MESSAGES.get(status, _UNKNOWN)


def exit_code_of(status):
    """tkw's exit code for a status: its low eight bits, and a status whose
    low bits are 0 ends with the unknown message's code, never with 0."""
    if status == SUCCESS:
        return 0
    code = status & 0xFF
    return UNKNOWN_MESSAGE if code == 0 else code
