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
// (generators/catalogue_gen.cpp).
inline constexpr RatePreset kRatePresets[] = {
    {"96", 96, 12}, {"19", 192, 6}, {"38", 384, 3},
    {"57", 576, 2}, {"11", 1152, 1},
};
constexpr int kRateKeyLength = 2;
constexpr long kBitsPerHundred = 100;

// A port given by base address or interrupt line rather than by COM number.
constexpr uint8_t kCustomPort = 5;

// The program's record, set from the switches at start.
extern SettingsRecord Settings;

// What a switch that stops the program shows in place of a download.
enum SwitchPage : uint8_t {
  kPageNone,
  kPageUsage,    // /?
  kPageCredits,  // /o..., shown only when the letters spell the switch
};

// What the switches ask for, read up to the first one that stops the
// program.
struct SwitchReading {
  // From kDefaultSettings, as the switches leave it: a refused switch may
  // have changed it before it was refused (/a and /i make the port custom).
  SettingsRecord Record;
  // kStatusGoOn when every switch was accepted; kStatusShown for a switch
  // that shows a page; 4 to 12 for one refused.
  StatusCode Status;
  // The index of the switch that stopped the reading, else the count.
  int Stopped;
  SwitchPage Page;
};

// Reads one command-line argument into `settings`, and nothing else: no
// page is shown, nothing global changes. kStatusGoOn when it was accepted,
// kStatusShown for the usage text or the credits switch, 4 to 12 when it was
// refused.
StatusCode ReadSwitch(const char* argument, SettingsRecord* settings);
// The one reading of the switches, for the program and for the host
// programs that must know beforehand what it will do with them.
SwitchReading ReadSwitches(int count, const char* const* switches);
// Shows the page the switch that stopped `reading` asks for, if any.
void ShowSwitchPage(const SwitchReading& reading, const char* const* switches);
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
