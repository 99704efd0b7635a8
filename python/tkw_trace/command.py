"""tkw-trace's command line."""

import argparse
import math
import sys

from .analysis import analyse
from .report import summary
from .trace_file import TraceError


def seconds(text):
    """A time in the trace: a finite number of seconds."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("'%s' is not a number of seconds" % text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="tkw-trace",
        description="Summarises a tkw line trace (TKW_TRACE) and draws it as a timeline.",
        epilog="The pictures need matplotlib (Debian: python3-matplotlib); the summary does not.")
    parser.add_argument("trace", help="the line trace")
    parser.add_argument("--svg", metavar="OUT", help="draw the timeline as SVG")
    parser.add_argument("--png", metavar="OUT", help="draw the timeline as PNG")
    parser.add_argument("--from", dest="start", type=seconds, metavar="SECONDS", help="draw from this time")
    parser.add_argument("--to", dest="end", type=seconds, metavar="SECONDS", help="draw up to this time")
    args = parser.parse_args(argv)
    if args.start is not None and args.end is not None and args.end <= args.start:
        parser.error("--to must be later than --from")
    try:
        analysis = analyse(args.trace)
    except TraceError as error:
        print("tkw-trace: %s" % error, file=sys.stderr)
        return 2
    first, last = analysis.first_time or 0.0, analysis.last_time or 0.0
    if (args.start is not None and args.start >= last) or (args.end is not None and args.end <= first):
        window = " ".join(option for option in (
            "--from %g" % args.start if args.start is not None else "",
            "--to %g" % args.end if args.end is not None else "") if option)
        print("tkw-trace: %s is outside the trace, which runs from %.6f to %.6f s" % (window, first, last),
              file=sys.stderr)
        return 2
    sys.stdout.write(summary(analysis, args.trace))
    for fmt, out in (("svg", args.svg), ("png", args.png)):
        if out:
            try:
                from .picture import draw
                draw(analysis, out, fmt, args.start, args.end, title=args.trace)
            except ImportError:
                print("tkw-trace: the summary is above; the picture needs matplotlib, which this Python "
                      "lacks (Debian: sudo apt-get install python3-matplotlib)", file=sys.stderr)
                return 2
            except OSError as error:
                print("tkw-trace: %s: %s" % (out, error.strerror), file=sys.stderr)
                return 2
    return 0
