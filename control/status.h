// Every outcome of a run is a status code; the last one written is reported
// and becomes the exit code.
#ifndef TKW_CONTROL_STATUS_H
#define TKW_CONTROL_STATUS_H

#include <stdint.h>

typedef int16_t StatusCode;

extern StatusCode CurrentStatus;

// The codes with a meaning of their own. The modem's status bytes (20 to 22,
// 24 to 29) travel on the line with these same values.
constexpr StatusCode kStatusAbortedByUser = 1;
constexpr StatusCode kStatusGoOn = 2;
constexpr StatusCode kStatusShown = 3;  // usage text or credits page
constexpr StatusCode kStatusUnknownParameter = 4;
constexpr StatusCode kStatusNonHexadecimal = 5;
constexpr StatusCode kStatusSyntaxA = 6;
constexpr StatusCode kStatusUnsupportedRate = 7;
constexpr StatusCode kStatusSyntaxB = 8;
constexpr StatusCode kStatusUnsupportedPort = 9;
constexpr StatusCode kStatusSyntaxC = 10;
constexpr StatusCode kStatusUnsupportedIrq = 11;
constexpr StatusCode kStatusSyntaxI = 12;
constexpr StatusCode kStatusModemNotResponding = 13;
constexpr StatusCode kStatusHandshakeComplete = 14;
constexpr StatusCode kStatusHandshakeFailed = 15;
constexpr StatusCode kStatusPlatformNotCompatible = 16;
constexpr StatusCode kStatusCountryNotCompatible = 18;
constexpr StatusCode kStatusSuccess = 20;
constexpr StatusCode kStatusErasing = 21;
constexpr StatusCode kStatusErased = 22;
constexpr StatusCode kStatusLookingForModem = 23;
constexpr StatusCode kStatusBadLineChecksum = 24;
constexpr StatusCode kStatusBadCrc = 25;
constexpr StatusCode kStatusInterGapTimeout = 26;
constexpr StatusCode kStatusBlockEraseError = 27;
constexpr StatusCode kStatusWriteError = 28;
constexpr StatusCode kStatusBadVoltage = 29;
constexpr StatusCode kStatusCodeCorrupted = 30;
constexpr StatusCode kStatusUnknownMessage = 31;
constexpr StatusCode kStatusUnexpectedByte = 32;

// The first and last codes with an entry in the message table.
constexpr StatusCode kFirstMessageCode = 1;
constexpr StatusCode kLastMessageCode = 30;

// Prints the code's message on standard output.
void PrintStatus(StatusCode code);

#endif  // TKW_CONTROL_STATUS_H
