"""The summary of an analysed trace, as text."""

from . import protocol as p
from .records import character_time, hexbyte


def meaning_of(status):
    if status == p.UNEXPECTED_BYTE:
        return "a byte from the modem that means nothing while an image is sent"
    if status in p.DOWNLOAD_OUTCOMES:
        return None
    return "the byte the modem sent, as the status"


def summary(analysis, name):
    out = []
    for section in (heading, phases, transmissions, line_faults, first_anomaly, final_status):
        section(analysis, name, out)
    return "\n".join(out) + "\n"


def heading(a, name, out):
    span = (a.last_time or 0.0) - (a.first_time or 0.0)
    out.append("%s: %s lines, %.3f s of virtual time" % (name, format(a.lines, ","), span))
    if a.com is None:
        out.append("no byte on any line")
    else:
        out.append("line %s, PC's rate %s bit/s, %s bytes from the PC, %s to it" % (
            a.com, format(a.user_rate or 0, ","), format(len(a.sent), ","), format(len(a.received), ",")))
    out.append("")


def phases(a, name, out):
    out.append("phases                               start s      end s      PC>    PC<")
    for phase in a.phases:
        out.append("  %-32s %10.6f %10.6f %8d %6d" % (phase.name, phase.start, phase.end, phase.tx, phase.rx))
        if phase.notes:
            out.append("      " + "; ".join(phase.notes[:6]) + (" ..." if len(phase.notes) > 6 else ""))


def transmissions(a, name, out):
    for t in a.transmissions:
        out.append("")
        out.append("sending the %s at %s bit/s:" % (t.stage, format(t.rate or 0, ",")))
        if t.count == 0:
            out.append("  no byte sent")
            continue
        # Each byte's time is the end of its stop bit: the first one's
        # character time belongs to the span too.
        duration = t.last - t.first + (character_time(t.rate) if t.rate else 0.0)
        use = (t.count * p.BITS_PER_CHARACTER / t.rate / duration * 100.0) if duration > 0 and t.rate else 0.0
        out.append("  %s bytes in %.3f s, line use %.1f %%" % (format(t.count, ","), duration, use))
        during = [pause for pause in t.pauses if pause.start < t.last]
        if during:
            longest = max(during, key=lambda pause: pause.end - pause.start)
            out.append("  XOFF pauses: %d, total %.3f s, longest %.3f s from %.6f%s" % (
                len(during), sum(pause.end - pause.start for pause in during), longest.end - longest.start,
                longest.start, " (never lifted)" if longest.never_lifted else ""))
        else:
            out.append("  XOFF pauses: none")
        after = len(t.pauses) - len(during)
        if after:
            out.append("  XOFF pauses after the last byte: %d" % after)
        if t.longest_gap_at is not None:
            out.append("  longest gap between two bytes: %.6f s from %.6f" % (t.longest_gap, t.longest_gap_at))
    out.append("")


def line_faults(a, name, out):
    out.append("line faults:")
    if a.garbled:
        first = a.garbled[0]
        out.append("  garbled bytes (rate mismatch): %d; first at %.6f (line %d): %s sent at %d bit/s read as %s at %s bit/s" % (
            len(a.garbled), first.time, first.line, hexbyte(first.sent), first.rate, hexbyte(first.read),
            first.uart_rate))
    else:
        out.append("  garbled bytes (rate mismatch): none")
    if a.noise:
        kinds = {}
        for n in a.noise:
            key = "%s %s" % (n.what, n.way)
            kinds[key] = kinds.get(key, 0) + 1
        first = a.noise[0]
        out.append("  noise faults: %d (%s); first at %.6f (line %d): %s %s %s" % (
            len(a.noise), ", ".join("%d %s" % (v, k) for k, v in sorted(kinds.items())),
            first.time, first.line, first.way, first.what, " ".join(map(hexbyte, first.values))))
    else:
        out.append("  noise faults: none")
    if a.adapter_packets:
        packets = a.adapter_packets
        full = sum(1 for packet in packets if packet.why == "full")
        out.append("  USB adapter: %d packets toward the PC (%d full, %d by the latency timer), %d bytes, largest %d" % (
            len(packets), full, len(packets) - full,
            sum(packet.count for packet in packets), max(packet.count for packet in packets)))
    for com, count in sorted(a.other_lines.items()):
        out.append("  %s: %d trace lines on a line the download does not use" % (com, count))
    for kind, unknown in sorted(a.unknown.items()):
        out.append("  lines of an unknown kind '%s': %d, first at line %d" % (kind, unknown.count, unknown.first_line))
    if a.malformed:
        out.append("  unreadable lines: %d, first at line %d" % (len(a.malformed), a.malformed[0]))
    out.append("")


def first_anomaly(a, name, out):
    first = a.first_anomaly()
    if first is None and a.anomalies:
        first = a.anomalies[0]
    if first is None:
        out.append("first anomaly: none")
    else:
        out.append("first anomaly: at %.6f s, trace line %d, in %s:" % (first.time, first.line, first.phase))
        out.append("  " + first.text)
    others = [x for x in a.anomalies if x is not first and x.status is None]
    for extra in others[:5]:
        out.append("  also: at %.6f s, trace line %d: %s" % (extra.time, extra.line, extra.text))
    if len(others) > 5:
        out.append("  and %d more" % (len(others) - 5))
    if a.after_end:
        out.append("  %d bytes from the PC after that (what its transmit ring still held)" % a.after_end)
    out.append("")


def final_status(a, name, out):
    status = a.status
    end = a.end
    if end is None and status is None:
        out.append("final status: none follows from the trace: it ends at %s, without tkw's end line "
                   "(a run killed, a copy cut short)" % a.where_it_ends())
    elif end is not None and status is not None and end.exit != p.exit_code_of(status):
        # Ended from outside: the line's own reading is not how the run ended.
        out.append("final status: none follows from the line: tkw ended at %.6f s, in %s, with exit code %d" % (
            a.end_time, a.phase.name if a.phase else "no phase", end.exit))
    elif status is None:
        out.append("final status: unknown (the trace ends before a status is implied)")
    else:
        meaning = meaning_of(status)
        out.append("final status: %d, %s\"%s\" (exit code %d)" % (
            status, meaning + ": " if meaning else "", p.message_of(status), p.exit_code_of(status)))
        if end is None:
            out.append("  from the modem's byte; the trace then ends at %s, without tkw's end line" %
                       a.where_it_ends())
