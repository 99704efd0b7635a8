// The command-line choices.
#ifndef TKW_CONTROL_SETTINGS_H
#define TKW_CONTROL_SETTINGS_H

#include <stdint.h>

#include "control/status.h"

struct SettingsRecord {
  uint8_t PortNumber;    // COM 1 to 4; 5 means a custom port
  uint8_t IrqNumber;     // the UART's line on the master 8259
  uint16_t BasePort;     // the UART's first I/O port
  uint8_t Divisor;       // 115,200 / bit rate
  int16_t RateHundreds;  // bit rate / 100
  uint16_t Verbose;      // 0 after /q
  uint16_t SkipConfirm;  // 1 after /p
};

// COM2 at 57,600 bit/s, verbose, confirmation asked.
constexpr SettingsRecord kDefaultSettings = {2, 3, 0x2F8, 2, 576, 1, 0};

struct RatePreset {
  char Key[3];
  int16_t RateHundreds;
  uint8_t Divisor;
};

// The /b= values, compared in this order; only the first two characters of
// the value count, so "110" (or anything beginning "11") selects 115,200
// bit/s. In the header so that the host tools' catalogue is made from it
// (tools/catalogue_gen.cpp).
inline constexpr RatePreset kRatePresets[] = {
    {"96", 96, 12}, {"19", 192, 6}, {"38", 384, 3},
    {"57", 576, 2}, {"11", 1152, 1},
};
constexpr int kRateKeyLength = 2;
constexpr long kBitsPerHundred = 100;

// A port given by base address or interrupt line rather than by COM number.
constexpr uint8_t kCustomPort = 5;

extern SettingsRecord Settings;

// Interprets one command-line argument: kStatusGoOn when it was accepted,
// kStatusShown after the usage text or the credits switch, 4 to 12 when it
// was refused.
StatusCode ParseSwitch(const char* argument);
// The usage text; always kStatusShown.
StatusCode ShowUsage();
// The credits page, given the argument from its switch letter on; always
// kStatusShown, also when the letters do not spell the credits switch and
// nothing is shown.
StatusCode ShowCredits(const char* fromLetter);
// Shows the settings and asks whether to go on: kStatusLookingForModem on
// yes, kStatusAbortedByUser on no.
StatusCode ConfirmSettings();

// The rights notice of the banner and the credits page.
extern const char kRightsNotice[];

#endif  // TKW_CONTROL_SETTINGS_H
