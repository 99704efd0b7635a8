// The command-line choices.
#ifndef TKW_CONTROL_SETTINGS_H
#define TKW_CONTROL_SETTINGS_H

#include <stdint.h>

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

extern SettingsRecord Settings;

#endif  // TKW_CONTROL_SETTINGS_H
