// Every outcome of a run is a status code; the last one written is reported
// and becomes the exit code.
#ifndef TKW_CONTROL_STATUS_H
#define TKW_CONTROL_STATUS_H

#include <stdint.h>

typedef int16_t StatusCode;

extern StatusCode CurrentStatus;

// The codes with a meaning of their own, as kStatus<Name> = value. The
// modem's status bytes (20 to 22, 24 to 29) travel on the line with these
// same values. Shown (3) is the usage text or the credits page. This list is
// the one place that names them: the constants below and the host tools'
// catalogue (generators/catalogue_gen.cpp) both come from it.
#define TKW_STATUS_CODES(X)    \
  X(AbortedByUser, 1)          \
  X(GoOn, 2)                   \
  X(Shown, 3)                  \
  X(UnknownParameter, 4)       \
  X(NonHexadecimal, 5)         \
  X(SyntaxA, 6)                \
  X(UnsupportedRate, 7)        \
  X(SyntaxB, 8)                \
  X(UnsupportedPort, 9)        \
  X(SyntaxC, 10)               \
  X(UnsupportedIrq, 11)        \
  X(SyntaxI, 12)               \
  X(ModemNotResponding, 13)    \
  X(HandshakeComplete, 14)     \
  X(HandshakeFailed, 15)       \
  X(PlatformNotCompatible, 16) \
  X(CountryNotCompatible, 18)  \
  X(Success, 20)               \
  X(Erasing, 21)               \
  X(Erased, 22)                \
  X(LookingForModem, 23)       \
  X(BadLineChecksum, 24)       \
  X(BadCrc, 25)                \
  X(InterGapTimeout, 26)       \
  X(BlockEraseError, 27)       \
  X(WriteError, 28)            \
  X(BadVoltage, 29)            \
  X(CodeCorrupted, 30)         \
  X(UnknownMessage, 31)        \
  X(UnexpectedByte, 32)

#define TKW_STATUS_CONSTANT(name, value) constexpr StatusCode kStatus##name = value;
TKW_STATUS_CODES(TKW_STATUS_CONSTANT)
#undef TKW_STATUS_CONSTANT

// The first and last codes with an entry in the message table.
constexpr StatusCode kFirstMessageCode = 1;
constexpr StatusCode kLastMessageCode = 30;

// Prints the code's message on standard output.
void PrintStatus(StatusCode code);

#endif  // TKW_CONTROL_STATUS_H
