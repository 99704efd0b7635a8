// Every outcome of a run is a status code; the last one written is reported
// and becomes the exit code.
#ifndef TKW_CONTROL_STATUS_H
#define TKW_CONTROL_STATUS_H

#include <stdint.h>

typedef int16_t StatusCode;

extern StatusCode CurrentStatus;

#endif  // TKW_CONTROL_STATUS_H
