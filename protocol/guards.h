// The guard values of the modem loader's protocol. They belong to the modem's
// side of the line; both the downloader and the simulated modem use them.
//
// None of the guard bytes can be mistaken for XonByte, XoffByte, a status
// code (1 to 32), a stage selector (2, 4) or the refusal byte (0x00).
#ifndef TKW_PROTOCOL_GUARDS_H
#define TKW_PROTOCOL_GUARDS_H

#include <stdint.h>

#include "control/status.h"
#include "driver/flow_control.h"  // XonByte and XoffByte, beside these
#include "driver/uart_regs.h"

constexpr uint8_t EntrySequenceLength = 10;
constexpr uint8_t EntrySequence[EntrySequenceLength] = {
    0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0xE1, 0x78, 0xB4, 0x4B};

constexpr uint8_t ReadyAnswerCount = 3;
constexpr uint8_t ReadyAnswers[ReadyAnswerCount] = {0x8A, 0x9B, 0xAC};

constexpr uint8_t ProbeByte = 0x5C;

constexpr uint8_t ConfirmLength = 2;
constexpr uint8_t LoaderConfirm[ConfirmLength] = {0xD2, 0x2D};
constexpr uint8_t CodeConfirm[ConfirmLength] = {0xE4, 0x4E};

// Stage selector bytes and the refusal that stands in their place.
constexpr uint8_t LoaderStageByte = 2;
constexpr uint8_t CodeStageByte = 4;
constexpr uint8_t RefusalByte = 0x00;

// The confirmation selector that chooses CodeConfirm; any other value
// chooses LoaderConfirm.
constexpr uint16_t CodeConfirmSelector = 2;
constexpr uint16_t LoaderConfirmSelector = 1;

// After the probe's echo the modem identifies itself with these bytes: a
// board revision, its platform (one of PlatformTable), its target country
// (AcceptedCountry for one that may be programmed) and its loader's revision.
constexpr uint8_t IdentByteCount = 4;
constexpr uint8_t IdentPlatformIndex = 1;
constexpr uint8_t IdentCountryIndex = 2;
constexpr uint8_t AcceptedCountry = 0;

// The modem reports on its erase twice after a stage's selection: that it
// begins (ModemStatusErasing), then that it is done (ModemStatusErased) or
// why not.
constexpr uint8_t EraseReportCount = 2;

// A wait for the transmit ring to drain that lasts this many timer ticks
// means the modem stopped taking bytes (it holds XOFF, or is gone).
constexpr uint16_t DrainTicks = 180;

// The probe is sent at one rate and echoed at another, so that a line or a
// loader stuck at one rate cannot pass the test.
constexpr uint32_t ProbeSendRate = 19200;
constexpr uint32_t ProbeEchoRate = 9600;
constexpr uint8_t ProbeSendDivisor = static_cast<uint8_t>(uart::kBaseRate / ProbeSendRate);
constexpr uint8_t ProbeEchoDivisor = static_cast<uint8_t>(uart::kBaseRate / ProbeEchoRate);
static_assert(ProbeSendDivisor * ProbeSendRate == uart::kBaseRate, "a divisor gives the rate");
static_assert(ProbeEchoDivisor * ProbeEchoRate == uart::kBaseRate, "a divisor gives the rate");

// Platform identifiers of the modems that may be programmed.
constexpr uint8_t PlatformTableSize = 4;
constexpr int16_t PlatformTable[PlatformTableSize] = {13, 12, 2, 9};

// Status codes that travel on the line: the downloader's own codes, as bytes.
constexpr uint8_t ModemStatusSuccess = kStatusSuccess;
constexpr uint8_t ModemStatusErasing = kStatusErasing;
constexpr uint8_t ModemStatusErased = kStatusErased;
constexpr uint8_t ModemStatusBadLineChecksum = kStatusBadLineChecksum;
constexpr uint8_t ModemStatusBadCrc = kStatusBadCrc;
constexpr uint8_t ModemStatusInterGapTimeout = kStatusInterGapTimeout;
constexpr uint8_t ModemStatusEraseError = kStatusBlockEraseError;
constexpr uint8_t ModemStatusWriteError = kStatusWriteError;
constexpr uint8_t ModemStatusVoltage = kStatusBadVoltage;

#endif  // TKW_PROTOCOL_GUARDS_H
