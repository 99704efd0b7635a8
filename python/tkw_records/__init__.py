"""A lasting record of every download: one row per device whatever ended it,
in a SQLite file on one station or a PostgreSQL database that many share.

schema:  the table, its versions and the migrations both back ends run
store:   opening a target, writing records exactly once, asking questions
record:  what a record holds, made from a device's events and its adapter
spool:   the local folder where a record waits until its database takes it
writer:  the fleet's recorder, which delivers in the background
command: the tkw-records program
"""
