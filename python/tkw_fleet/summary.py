"""The fleet's summary: the table printed at its end and the files
summary.json and summary.csv in its output folder, from the rows of its
supervisor.
"""

import csv
import io
import json
import os

from tkw_events import shown
from tkw_records import files

from .supervisor import CONFIG_NAME, counts_of, fleet_exit_code


def firmware_text(firmware, short=False):
    """A start event's firmware as a summary says it; "" when there is none."""
    if not isinstance(firmware, dict):
        return ""
    text = shown("%s %s" % (firmware.get("name", ""), firmware.get("version", "")))
    if short:
        return "%s (%s)" % (text, shown(str(firmware.get("crc", ""))))
    return "%s, code CRC %s, package %s" % (text, shown(str(firmware.get("crc", ""))),
                                            shown(str(firmware.get("package", ""))))


def firmware_lines(rows):
    """What the fleet flashed: one line per firmware its tkws named."""
    named = []
    for r in rows:
        text = firmware_text(r.firmware)
        if text and text not in named:
            named.append(text)
    return ["firmware: %s" % text for text in named]


def ordered(rows):
    """The summary's order: the good rows as given, the failed ones last."""
    return [r for r in rows if r.good] + [r for r in rows if not r.good]


def summary_records(rows, now):
    records = []
    for r in ordered(rows):
        records.append({
            "device": shown(r.name),
            "path": shown(r.device),
            "result": r.result(),
            "status": r.status,
            "exit": r.exit,
            "message": shown(r.text()),
            "seconds": round(r.elapsed(now), 1),
            "folder": r.folder,
            "config": r.config_text(),
            "firmware": r.firmware if isinstance(r.firmware, dict) else None,
            "stall_s": None if r.stall is None else round(r.stall, 3),
        })
    return records


def config_line(config_file):
    return "configuration: %s" % (shown(config_file) if config_file else "none (no %s)"
                                  % CONFIG_NAME)


def summary_table(rows, now, config_file=None):
    records = summary_records(rows, now)
    header = ("DEVICE", "RESULT", "STATUS", "TIME", "CONFIG", "MESSAGE")
    lines = [header]
    for rec in records:
        status = "" if rec["status"] is None else str(rec["status"])
        lines.append((rec["device"], rec["result"], status, "%.1fs" % rec["seconds"],
                      rec["config"], rec["message"]))
    last = len(header) - 1
    widths = [max(len(line[i]) for line in lines) for i in range(last)]
    out = []
    for line in lines:
        cells = [line[i].ljust(widths[i]) for i in range(last)] + [line[last]]
        out.append("  ".join(cells).rstrip())
    good, failed, stopped = counts_of(rows)
    failed += len(rows) - good - failed - stopped  # rows that never ended
    total = "%d of %d modems flashed; %d failed" % (good, len(rows), failed)
    if stopped:
        total += "; %d stopped" % stopped
    out.append(total)
    out.append(config_line(config_file))
    out += firmware_lines(rows)
    return "\n".join(out) + "\n"


def write_summary(rows, folder, now, config_file=None, exit_code=None):
    """summary.json and summary.csv, each whole or not at all: written aside,
    then renamed over the last ones. OSError when they cannot be."""
    records = summary_records(rows, now)
    good, failed, stopped = counts_of(rows)
    summary = io.StringIO()
    json.dump({"devices": records, "good": good,
               "failed": len(rows) - good - stopped, "stopped": stopped,
               "config_file": shown(config_file) if config_file else None,
               "exit": fleet_exit_code(rows) if exit_code is None else exit_code},
              summary, indent=2)
    summary.write("\n")
    table = io.StringIO(newline="")
    writer = csv.writer(table)
    writer.writerow(["device", "path", "result", "status", "exit", "message", "seconds",
                     "config", "firmware", "stall_s"])
    for rec in records:
        writer.writerow([rec["device"], rec["path"], rec["result"],
                         "" if rec["status"] is None else rec["status"], rec["exit"],
                         rec["message"], rec["seconds"], rec["config"],
                         firmware_text(rec["firmware"], short=True),
                         "" if rec["stall_s"] is None else rec["stall_s"]])
    for name, text in (("summary.json", summary.getvalue()), ("summary.csv", table.getvalue())):
        files.write_whole(os.path.join(folder, name), text)


def summary_written(rows, out, now, config_file, code):
    """Writes the summary files; "" or the one line that says why not."""
    try:
        write_summary(rows, out, now, config_file, code)
        return ""
    except OSError as error:
        line = "tkw-fleet: the summary cannot be written in %s: %s" % (
            shown(out), error.strerror or error)
        return line
