"""tkw-station: a line's flashing station as a service.

Slots are named by the connector they are wired to (slots.py); each slot's
life is a small state machine (slot.py) driven by a supervisor of tkw
processes (supervisor.py); the station (station.py) ties them to the
records and to the changes its HTTP interface (web.py) serves and streams.
"""
