"""tkw-trace: a summary and a timeline picture of a tkw line trace (TKW_TRACE).

Reads the trace alone: the phases of the download, how the line was used while
an image went out, the line faults, the first byte that broke the protocol and
the status the run must have ended with.

  trace_file  the lines of a trace and the event each one carries
  protocol    every fact of the protocol and of tkw the others use
  analysis    follows the download event by event
  records     what it finds: phases, anomalies, images sent, line faults
  report      the summary as text
  picture     the timeline (matplotlib)
  command     the command line
"""
