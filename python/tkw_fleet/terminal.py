"""The fleet on a terminal: its live table, redrawn in place, or one plain
line per event where the output is no terminal (or --plain). It follows a
supervisor (supervisor.Supervisor's follower) and knows nothing of the
processes behind the rows.
"""

import json
import os
import shutil
import time

import tkw_catalogue
import tkw_events
from tkw_events import shown

from . import supervisor
from .supervisor import WAITING, counts_of

# The table is redrawn at most this often on a terminal.
REDRAW_SECONDS = 0.2
BAR_CELLS = 20
PHASE_TEXT = tkw_catalogue.PHASE_TEXT
LOOKING_PHASE, IMAGE_PHASE = tkw_catalogue.PHASES[0], tkw_catalogue.PHASES[2]


def counts_line(counts):
    good, failed, stopped = counts
    text = "good %d  failed %d" % (good, failed)
    return text + ("  stopped %d" % stopped if stopped else "")


def bar(sent, total, cells=BAR_CELLS):
    if total <= 0:
        return "." * cells
    full = min(cells, sent * cells // total)
    return "#" * full + "." * (cells - full)


# The live table's columns, from the richest to the leanest: the phase's
# width, the progress (a bar of so many cells, 0 for a percentage) and
# whether BYTES/S shows. The first form whose DEVICE column holds the names
# (or at least SHORTEST_NAME of them) is drawn.
TABLE_FORMS = [(18, BAR_CELLS, True), (18, BAR_CELLS, False), (18, BAR_CELLS // 2, False),
               (18, 0, False), (14, 0, False), (8, 0, False)]
SHORTEST_NAME = 32
PERCENT_WIDTH = 4
TIME_WIDTH = 7
RATE_WIDTH = 8
GAP = "  "
ELLIPSIS = ".."
# Results in colour, where the terminal has it: SGR green, red, yellow.
RESULT_COLOURS = {"ok": "32", "FAILED": "31", "stopped": "33"}


def shortened(text, width):
    """`text` in at most `width` characters, its middle given up first: a
    by-id name says what it is at its start and differs from the next near
    its end (the adapter's serial number), which keeps the larger part."""
    if len(text) <= width:
        return text
    if width <= len(ELLIPSIS):
        return text[:width]
    head = (width - len(ELLIPSIS)) // 3
    tail = width - len(ELLIPSIS) - head
    return text[:head] + ELLIPSIS + text[len(text) - tail:]


def row_result(r):
    """The live table's RESULT: good and failed differ in their words, not
    in colour alone."""
    if r.queued:
        return WAITING
    if not r.done:
        return ""
    result = r.result()
    if result != tkw_events.FAILED:
        return result
    return "FAILED %s" % (r.status if r.status is not None else r.exit)


def row_phase(r):
    phase = PHASE_TEXT.get(r.phase, r.phase)
    if r.stage and r.phase in tkw_catalogue.STAGED_PHASES:
        phase = "%s %s" % (r.stage, phase.split()[0] if r.phase == LOOKING_PHASE else phase)
    return phase


def visible_rows(rows, room):
    """The rows that fit in `room` lines, and the line that says what was
    left out ("" when all fit): running rows before finished ones."""
    if len(rows) <= room:
        return rows, ""
    room = max(0, room - 1)
    # Those that run before those that wait for their place.
    running = [r for r in rows if not r.done and not r.queued] + [r for r in rows if r.queued]
    finished = [r for r in rows if r.done]
    shown_rows = (running + finished)[:room]
    hidden_waiting = len([r for r in running if r.queued and r not in shown_rows])
    hidden_running = len(running) - len([r for r in shown_rows if not r.done]) - hidden_waiting
    hidden = [r for r in finished if r not in shown_rows]
    good, failed, stopped = counts_of(hidden)
    parts = []
    if hidden:
        words = ["%d ok" % good] + (["%d FAILED" % failed] if failed else []) + \
            (["%d stopped" % stopped] if stopped else [])
        parts.append("%d more finished: %s" % (len(hidden), ", ".join(words)))
    if hidden_running:
        parts.append("%d more running" % hidden_running)
    if hidden_waiting:
        parts.append("%d more %s" % (hidden_waiting, WAITING))
    # Keep the table's order among those shown.
    order = {id(r): i for i, r in enumerate(rows)}
    return sorted(shown_rows, key=lambda r: order[id(r)]), "... " + "; ".join(parts)


def live_table(rows, now, counts=None, width=None, height=None, colour=False):
    """The live table's lines, each at most width-1 characters (the last
    column would wrap on some terminals) and, with `height`, at most
    height-1 of them, so that a redraw never scrolls."""
    names = [shown(r.name) for r in rows]
    results = [row_result(r) for r in rows]
    result_width = max([len("RESULT")] + [len(x) for x in results])
    name_width = max([len("DEVICE")] + [len(n) for n in names])
    room = None if width is None else width - 1

    def device_room(form):
        phase_width, cells, with_rate = form
        fixed = (len(GAP) + phase_width + len(GAP) + (cells or PERCENT_WIDTH) +
                 (len(GAP) + RATE_WIDTH if with_rate else 0) + len(GAP) + TIME_WIDTH +
                 len(GAP) + result_width)
        return name_width if room is None else min(name_width, room - fixed)

    # Whole names first, then the richest form with names long enough to
    # tell apart; else the leanest.
    form = next((f for f in TABLE_FORMS if device_room(f) >= name_width),
                next((f for f in TABLE_FORMS if device_room(f) >= SHORTEST_NAME),
                     TABLE_FORMS[-1]))
    device_width = device_room(form)
    device_width = max(device_width, len("DEVICE"))
    phase_width, cells, with_rate = form

    def line(device, phase, progress, rate, elapsed, result, plain_result):
        text = GAP.join([device.ljust(device_width), phase.ljust(phase_width),
                         progress.ljust(cells or PERCENT_WIDTH)] +
                        ([rate.rjust(RATE_WIDTH)] if with_rate else []) +
                        [elapsed.rjust(TIME_WIDTH), ""])
        if room is not None and len(text) + len(plain_result) > room:
            # Narrower than the leanest form: the result keeps its place.
            text = text[:max(0, room - len(plain_result))]
        return text + result

    header = line("DEVICE", "PHASE", "PROGRESS" if cells else "DONE", "BYTES/S", "TIME",
                  "RESULT", "RESULT")
    lines = [header.rstrip()]
    body_room = None
    if height is not None:
        body_room = max(1, height - 1 - len(lines) - (counts is not None))
    shown_rows, left_out = visible_rows(rows, body_room if body_room is not None else len(rows))
    for r in shown_rows:
        result = row_result(r)
        coloured = result
        if colour and result:
            code = RESULT_COLOURS.get(result.split()[0])
            if code:
                coloured = "\x1b[%sm%s\x1b[0m" % (code, result)
        if cells:
            progress = bar(r.sent, r.total, cells)
        else:
            progress = "%3d%%" % (min(100, r.sent * 100 // r.total) if r.total > 0 else 0)
        rate = "%.0f" % r.rate if r.phase == IMAGE_PHASE else ""
        lines.append(line(shortened(shown(r.name), device_width),
                          row_phase(r)[:phase_width], progress, rate,
                          "%.1fs" % r.elapsed(now), coloured, result).rstrip())
    if left_out:
        lines.append(left_out[:room] if room is not None else left_out)
    if counts is not None:
        text = counts_line(counts) + "  (Ctrl-C ends the bench)"
        lines.append(text[:room] if room is not None else text)
    return lines


def colour_wanted(stream):
    """Colour only on a terminal that has it, and never with NO_COLOR set."""
    if "NO_COLOR" in os.environ or not stream.isatty():
        return False
    return os.environ.get("TERM", "dumb") not in ("", "dumb")


def event_line(row, event):
    """The plain line for one event when the output is not a terminal."""
    kind = event.get("event")
    if kind == "phase":
        what = "%s %s" % (event.get("phase"), event.get("edge"))
        if event.get("stage"):
            what = "%s %s" % (event["stage"], what)
        if "status" in event:
            what += " (%s)" % event["status"]
    elif kind == "progress":
        what = "%s %d/%d" % (event.get("stage"), event.get("sent", 0), event.get("total", 0))
    elif kind == "message":
        what = "message %s: %s" % (event.get("status"), event.get("text"))
    elif kind == "start":
        what = "start at %s bit/s" % event.get("rate")
    elif kind == "end":
        what = "end status %s exit %s" % (event.get("status"), event.get("exit"))
    else:
        what = json.dumps(event)
    return "%s %s" % (shown(row.name), shown(what))


class Output:
    """The fleet's standard output, which may go away (a closed pipe, an SSH
    session that ended): from then on nothing more is written to it, and
    the fleet stops as after Ctrl-C."""

    def __init__(self, stream):
        self.stream = stream
        self.closed = False
        self.problem = ""  # why it could not be written, but for a reader gone

    def write(self, text):
        if self.closed:
            return
        try:
            try:
                self.stream.write(text)
            except UnicodeEncodeError:
                encoding = self.stream.encoding or "ascii"
                self.stream.write(text.encode(encoding, "backslashreplace").decode(encoding))
            self.stream.flush()
        except (OSError, ValueError) as error:
            self.closed = True
            if not isinstance(error, BrokenPipeError):
                self.problem = getattr(error, "strerror", None) or str(error)
            to_nowhere(self.stream)


def to_nowhere(stream):
    """What Python would still flush at its exit goes nowhere."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


class Terminal:
    """The fleet's face on its standard output (an Output): the supervisor's
    follower. Interactive, it draws the live table; else each change is a
    plain line."""

    def __init__(self, output, interactive, colour=False):
        self.output = output
        self.interactive = interactive
        self.colour = colour
        self.drawn = 0

    def plain(self, text):
        if not self.interactive:
            self.output.write(text + "\n")

    def changed(self, row, change, event=None):
        if self.interactive:
            return
        if change == supervisor.QUEUED:
            self.plain("%s %s" % (shown(row.name), WAITING))
        elif change == supervisor.EVENT:
            self.plain(event_line(row, event))
        elif change == supervisor.ENDED and not row.not_started:
            if not row.launched:
                self.plain("%s failed: %s" % (shown(row.name), shown(row.text())))
            else:
                self.plain("%s %s: status %s exit %s %s" % (
                    shown(row.name), row.result(), row.status, row.exit, shown(row.text())))

    def draw(self, rows, counts=None):
        if not self.interactive:
            return
        size = shutil.get_terminal_size()
        lines = live_table(rows, time.monotonic(), counts, size.columns, size.lines,
                           self.colour)
        text = ""
        if self.drawn:
            text += "\x1b[%dA" % self.drawn
        for line in lines:
            text += "\r" + line + "\x1b[K\n"
        # Lines a longer table left below are cleared.
        text += "\x1b[J"
        self.output.write(text)
        self.drawn = len(lines)
