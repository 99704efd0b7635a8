"""tkw-trace's command line."""

import argparse
import sys

from .analysis import analyse
from .report import summary
from .trace_file import TraceError


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="tkw-trace",
        description="Summarises a tkw line trace (TKW_TRACE) and draws it as a timeline.")
    parser.add_argument("trace", help="the line trace")
    parser.add_argument("--svg", metavar="OUT", help="draw the timeline as SVG")
    parser.add_argument("--png", metavar="OUT", help="draw the timeline as PNG")
    parser.add_argument("--from", dest="start", type=float, metavar="SECONDS", help="draw from this time")
    parser.add_argument("--to", dest="end", type=float, metavar="SECONDS", help="draw up to this time")
    args = parser.parse_args(argv)
    if args.start is not None and args.end is not None and args.end <= args.start:
        parser.error("--to must be later than --from")
    try:
        analysis = analyse(args.trace)
    except TraceError as error:
        print("tkw-trace: %s" % error, file=sys.stderr)
        return 2
    sys.stdout.write(summary(analysis, args.trace))
    for fmt, out in (("svg", args.svg), ("png", args.png)):
        if out:
            try:
                from .picture import draw
                draw(analysis, out, fmt, args.start, args.end, title=args.trace)
            except ImportError:
                print("tkw-trace: drawing needs matplotlib (Debian: python3-matplotlib)", file=sys.stderr)
                return 2
            except OSError as error:
                print("tkw-trace: %s: %s" % (out, error.strerror), file=sys.stderr)
                return 2
    return 0
