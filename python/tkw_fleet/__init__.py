"""tkw-fleet: flashes many modems at once, one tkw process per device.

    tkw-fleet [options] DEVICE... [-- SWITCHES]

Each device gets its own tkw (its own emulated PC, so that one crash cannot
touch another) with the device on the switches' port and the same switches
(default /q; /p is always added). Every tkw writes its event stream into
its device's folder, which the fleet follows; the live table and the summary
come from those events (read by tkw_events), never from the program's
screen, and what a tkw wrote stays whole in its folder whatever becomes of
the fleet. Every device leaves a record (tkw_records) whatever ends its
download.

The package by role: supervisor (the tkw processes, their capacity queue,
stops and records; usable without the command line), devices (ports,
--match, --watch), terminal (the live table and plain lines), summary (the
summary's table and files), command (the command line, whose main the
launcher runs). Nothing is imported here: a face over the supervisor (the
station's) takes tkw_fleet.supervisor without the terminal.
"""
