"""What tkw-trace knows of the loader's protocol and of tkw itself.

Every number and text of the protocol that the other modules use is named
here, and only here. They come from the catalogue the build generates from
the downloader's own headers (tkw_catalogue, beside tkw-trace), so that a
change there reaches the trace reader without an edit.
"""

import tkw_catalogue as _catalogue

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


def _first_line(printed):
    # What tkw prints, without its indent and any line after the first.
    return printed.strip().split("\n")[0]


_MESSAGES = {code: _first_line(text) for code, text in _catalogue.PRINTED.items()}
_UNKNOWN = _first_line(_catalogue.PRINTED_DEFAULT)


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
