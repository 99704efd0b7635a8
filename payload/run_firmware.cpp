#include "payload/payload.h"

// An address constant, so that it holds before any code runs: the DOS
// program runs no static constructors.
const FirmwareImages* RunFirmware = &BuiltInFirmware;
