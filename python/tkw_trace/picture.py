"""The run as a timeline: phases, the line's rate, each direction's use of the
line, XOFF pauses, line faults and anomalies. Needs matplotlib, imported only
when a picture is drawn."""

from dataclasses import dataclass

from . import protocol as p
from .records import hexbyte

PHASE_COLOURS = {
    p.PHASE_ENTRY: "#8dd3c7", p.PHASE_READY: "#ffffb3", p.PHASE_PROBE: "#bebada",
    p.PHASE_IDENT: "#fb8072", p.PHASE_SELECTOR: "#80b1d3", p.PHASE_ERASE: "#fdb462",
    p.LOADER_STAGE: "#b3de69", p.CODE_STAGE: "#b3de69", p.PHASE_VERDICT: "#fccde5", p.PHASE_RESET: "#d9d9d9",
    p.PHASE_RESTART: "#d9d9d9", "orv.cfg": "#bc80bd",
}
RATE_COLOURS = {9600: "#fde0dd", 19200: "#fa9fb5", 38400: "#c6dbef", 57600: "#9ecae1", 115200: "#6baed6"}
ANOMALY = dict(color="red", lw=1.0, ls="--")
PAUSE = dict(color="#999999", alpha=0.45)
NOISE_COLOUR = "purple"
GARBLED_COLOUR = "red"
DENSITY_BINS = 600
# More orv.cfg lines than this in view share one label.
CONFIG_LABELS = 4


@dataclass
class View:
    """The span of time drawn."""
    lo: float
    hi: float
    end_of_trace: float

    @property
    def width(self):
        return self.hi - self.lo

    def shows(self, time):
        return self.lo <= time <= self.hi


@dataclass(order=True)
class Label:
    start: float
    end: float
    text: str


@dataclass
class Lane:
    """One direction of the line in its own axes."""
    ax: object
    traffic: object
    name: str
    colour: str
    way: str


def phase_colour(name):
    short = name.split(": ", 1)[-1]
    for key, colour in PHASE_COLOURS.items():
        if short.startswith(key):
            return colour
    return "#cccccc"


def draw(analysis, out_path, fmt, start=None, end=None, title=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    a = analysis
    t0 = a.first_time or 0.0
    t1 = a.last_time or 1.0
    lo = t0 if start is None else start
    hi = t1 if end is None else end
    if hi <= lo:
        hi = lo + 1e-3
    view = View(lo, hi, t1)

    fig = plt.figure(figsize=(14, 6.2))
    grid = fig.add_gridspec(4, 1, height_ratios=[2.3, 0.6, 1.2, 1.2], hspace=0.08)
    ax_phase = fig.add_subplot(grid[0])
    ax_rate = fig.add_subplot(grid[1], sharex=ax_phase)
    ax_tx = fig.add_subplot(grid[2], sharex=ax_phase)
    ax_rx = fig.add_subplot(grid[3], sharex=ax_phase)
    ax_phase.set_xlim(lo - view.width * 0.005, hi + view.width * 0.01)
    lanes = (Lane(ax_tx, a.sent, "PC to\nmodem", "#2b8cbe", "PC>"),
             Lane(ax_rx, a.received, "modem\nto PC", "#e6550d", "PC<"))

    draw_phases(ax_phase, a.phases, view)
    draw_anomalies(fig, (ax_phase, ax_rate, ax_tx, ax_rx), a, view)
    draw_rates(ax_rate, a.rate_changes, view)
    for lane in lanes:
        draw_lane(np, lane, view)
    draw_pauses((ax_tx, ax_rx), a.pauses, view)
    draw_faults(ax_tx, ax_rx, a, view)

    for ax in (ax_phase, ax_rate, ax_tx):
        plt.setp(ax.get_xticklabels(), visible=False)
    ax_rx.set_xlabel("virtual time, s")
    finish_figure(fig, a.status, title)
    matplotlib.rcParams["svg.fonttype"] = "none"  # labels stay text
    fig.savefig(out_path, format=fmt, dpi=90)
    plt.close(fig)


def draw_phases(ax, phases, view):
    """A coloured span each; labels in as many rows as keep them apart."""
    lo, hi, width = view.lo, view.hi, view.width
    visible = [phase for phase in phases if phase.end >= lo and phase.start <= hi]
    ax.set_ylim(0, 1)
    ax.set_yticks([])
    ax.set_ylabel("phases", rotation=0, ha="right", va="center")
    for phase in visible:
        left, right = max(phase.start, lo), min(max(phase.end, phase.start + width * 0.0015), hi)
        ax.axvspan(left, right, ymin=0, ymax=0.22, color=phase_colour(phase.name), ec="#555555", lw=0.3)
    labels = [Label(max(phase.start, lo), min(phase.end, hi), phase.name) for phase in visible]
    config = [label for label in labels if label.text.startswith(p.PHASE_CONFIG)]
    if len(config) > CONFIG_LABELS:
        # A long orv.cfg in a wide view: one label for all its lines.
        labels = [label for label in labels if not label.text.startswith(p.PHASE_CONFIG)]
        labels.append(Label(config[0].start, config[-1].end, "%ss %s to %s" % (
            p.PHASE_CONFIG, config[0].text.split()[-1], config[-1].text.split()[-1])))
        labels.sort()
    place_labels(ax, labels, lo, hi, char_width=width / 175.0)


def draw_anomalies(fig, axes, a, view):
    """A dashed line across every lane at each anomaly; the first one written above."""
    for anomaly in a.anomalies:
        if view.shows(anomaly.time):
            for ax in axes:
                ax.axvline(anomaly.time, **ANOMALY)
    first = a.first_anomaly()
    if first is not None:
        fig.text(0.5, 0.945, "first anomaly at %.6f s (trace line %d), %s: %s" % (
            first.time, first.line, first.phase, first.text), color="red", fontsize=8.5, ha="center")


def draw_rates(ax, rate_changes, view):
    """The line's rate as a band."""
    lo, hi, width = view.lo, view.hi, view.width
    changes = [change for change in rate_changes if change.rate]
    ax.set_yticks([])
    ax.set_ylabel("bit/s", rotation=0, ha="right", va="center")
    for i, change in enumerate(changes):
        t_next = changes[i + 1].time if i + 1 < len(changes) else view.end_of_trace
        left, right = max(change.time, lo), min(t_next, hi)
        if right < left:
            continue
        ax.axvspan(left, max(right, left + width * 0.001), color=RATE_COLOURS.get(change.rate, "#dddddd"))
        if right - left > width * 0.06:
            ax.text((left + right) / 2, 0.5, format(change.rate, ","), ha="center", va="center", fontsize=7.5)


def draw_lane(np, lane, view):
    """Bytes as density: the share of the line's capacity the direction uses."""
    lo, hi = view.lo, view.hi
    ax, traffic = lane.ax, lane.traffic
    edges = np.linspace(lo, hi, DENSITY_BINS + 1)
    use = line_use(np, traffic.times, traffic.rates, edges)
    inside = np.asarray([time for time, _ in traffic.between(lo, hi)], dtype=float)
    # A handful of bytes in a wide view stays visible.
    use = np.where(use > 0, np.maximum(use, 0.08), 0.0)
    shown_use = np.minimum(use, 1.2)
    ax.fill_between(edges, 0, np.append(shown_use, shown_use[-1]), step="post", color=lane.colour, alpha=0.8, lw=0)
    ax.set_ylim(0, 1.25)
    ax.set_yticks([0, 1])
    ax.set_yticklabels(["0", "line\nfull"], fontsize=7)
    ax.set_ylabel(lane.name, rotation=0, ha="right", va="center")
    if 0 < len(inside) <= 400:
        ax.vlines(inside, 0, 0.3, color=lane.colour, lw=0.8)
    if 0 < len(inside) <= 200:
        label_bytes(ax, traffic.between(lo, hi), lo, view.width)


def draw_pauses(axes, pauses, view):
    """XOFF pauses shaded across both lanes; one never lifted, hatched."""
    lo, hi, width = view.lo, view.hi, view.width
    for pause in pauses:
        if pause.end >= lo and pause.start <= hi:
            for ax in axes:
                left = max(pause.start, lo)
                ax.axvspan(left, max(min(pause.end, hi), left + width * 0.001), **PAUSE,
                           hatch="//" if pause.never_lifted else None, lw=0)


def draw_faults(ax_tx, ax_rx, a, view):
    """Line faults on the lane of their direction, garbled bytes on the PC's."""
    lo, width = view.lo, view.width
    shown = [noise for noise in a.noise if view.shows(noise.time)]
    for noise in shown:
        ax = ax_tx if noise.way == "PC>" else ax_rx
        ax.plot([noise.time], [1.1], marker="x", color=NOISE_COLOUR, ms=6)
        if len(shown) <= 20:
            near_end = noise.time > lo + width * 0.85
            ax.text(noise.time, 1.1, ("%s %s  " if near_end else "  %s %s") % (
                noise.what, " ".join(map(hexbyte, noise.values))),
                color=NOISE_COLOUR, fontsize=7, va="center", ha="right" if near_end else "left")
    for garbled in a.garbled:
        if view.shows(garbled.time):
            ax_rx.plot([garbled.time], [1.1], marker="v", color=GARBLED_COLOUR, ms=6)


def finish_figure(fig, status, title):
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    legend = [Patch(**PAUSE, label="XOFF pause"),
              Line2D([], [], marker="x", color=NOISE_COLOUR, ls="", label="noise fault"),
              Line2D([], [], marker="v", color=GARBLED_COLOUR, ls="", label="garbled byte"),
              Line2D([], [], color=ANOMALY["color"], ls=ANOMALY["ls"], label="anomaly")]
    fig.legend(handles=legend, loc="lower left", bbox_to_anchor=(0.07, 0.0), fontsize=7, ncol=4, frameon=False)
    heading = title or "line trace"
    if status is not None:
        heading += "  -  final status %d (exit code %d)" % (status, p.exit_code_of(status))
    fig.suptitle(heading, fontsize=10, y=0.985)
    fig.subplots_adjust(left=0.07, right=0.99, top=0.93, bottom=0.11)


def place_labels(ax, labels, lo, hi, char_width, rows=14):
    """Labels each span above it, in the lowest row with room for it; a label
    may stand a little beside its span, with a leader line to it, so that the
    labels of a run of short phases pack closely."""
    rows_end = [lo - 1.0] * rows
    for label in labels:
        centre = (label.start + label.end) / 2.0
        w = (len(label.text) + 1) * char_width
        if label.end - label.start >= w:
            earliest = latest = max(lo, min(centre - w / 2.0, hi - w))  # room enough: centred
        else:
            earliest, latest = max(lo, centre - 1.5 * w), min(centre + 0.5 * w, hi - w)
        place = None
        for i in range(rows):
            left = max(rows_end[i] + char_width, earliest)
            if left <= latest:
                place = (i, left)
                break
        if place is None:
            i = min(range(rows), key=lambda k: rows_end[k])
            place = (i, max(min(centre - w / 2.0, hi - w), lo))
        row, left = place
        rows_end[row] = left + w
        ax.annotate(label.text, xy=(centre, 0.22), xytext=(left + w / 2.0, 0.27 + row * 0.052), fontsize=7.5,
                    ha="center", va="bottom", arrowprops=dict(arrowstyle="-", lw=0.4, color="#999999"))


def line_use(np, times, rates, edges):
    """The share of each bin's time the line spends on a character: each byte
    occupies its character time before the end of its stop bit."""
    if not times:
        return np.zeros(len(edges) - 1)
    ends = np.asarray(times, dtype=float)
    lengths = float(p.BITS_PER_CHARACTER) / np.asarray(rates, dtype=float)
    starts = ends - lengths
    done = np.concatenate(([0.0], np.cumsum(lengths)))
    # Busy time up to each edge: the whole bytes that ended before it, and
    # the part of the one on the line at that moment.
    whole = np.searchsorted(ends, edges, side="right")
    busy = done[whole]
    current = np.minimum(whole, len(ends) - 1)
    partial = np.clip(edges - starts[current], 0.0, lengths[current])
    busy = busy + np.where(whole < len(ends), partial, 0.0)
    return np.diff(busy) / (edges[1] - edges[0])


def label_bytes(ax, values, lo, width):
    """Writes the bytes of a zoom in hexadecimal, a run of close ones as one label."""
    runs = []
    for time, value in values:
        if runs and time - runs[-1][-1][0] < width / 90.0:
            runs[-1].append((time, value))
        else:
            runs.append([(time, value)])
    char_width = width / 190.0
    rows_end = [-1e300, -1e300]
    shown = 10  # bytes written of a run; the rest as a count
    for run in runs:
        first_time, last_time = run[0][0], run[-1][0]
        text = " ".join(hexbyte(value) for _, value in run[:shown])
        if len(run) > shown:
            text += " +%d" % (len(run) - shown)
        span = (len(text) + 1) * char_width
        near_end = first_time > lo + width * 0.93
        left = last_time - span if near_end else first_time
        row = next((i for i in (0, 1) if left > rows_end[i]), None)
        if row is None:
            continue  # no room: the density and the ticks still show the bytes
        rows_end[row] = left + span
        ax.text(last_time if near_end else first_time, 0.38 + 0.3 * row, text, fontsize=7,
                ha="right" if near_end else "left", va="bottom",
                family="monospace", bbox=dict(fc="white", ec="none", alpha=0.7, pad=0.5))
