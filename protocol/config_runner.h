// Commands for the freshly loaded modem from the file orv.cfg.
#ifndef TKW_PROTOCOL_CONFIG_RUNNER_H
#define TKW_PROTOCOL_CONFIG_RUNNER_H

// Sends each line of orv.cfg as one command and echoes the replies; leaves
// CurrentStatus as it is.
void RunConfigFile();

#endif  // TKW_PROTOCOL_CONFIG_RUNNER_H
