// A USB-serial adapter between the PC's UART and the far end of its line,
// as a download through a real one meets it:
//
// - toward the PC, received bytes are held in a packet until it is full or
//   the latency timer runs out (counted from the packet's first byte); the
//   packet's bytes then reach the UART together, one character time apart;
// - toward the far end, the adapter's transmit buffer takes what the PC
//   writes and sends it at the line's rate: an XOFF from the far end cannot
//   stop what is already in it.
//
// The model is deterministic: the same download gives the same line.
//
// Configuration text (TKW_ADAPTER, tkw-campaign's --adapter), a list of
// key:value items separated by commas, each optional:
//
//   latency:MS     the latency timer, 0 to 255 ms (default 16)
//   packet:N       data bytes per packet toward the PC, 1 to 4096 (default 62)
//   tx-buffer:N    the transmit buffer, 1 to 65536 bytes (default 128)
#ifndef TKW_EMULATOR_USB_ADAPTER_H
#define TKW_EMULATOR_USB_ADAPTER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/time.h"

namespace tkw::emu {

struct AdapterConfig {
  Nanoseconds latency = 16 * kMillisecond;
  std::size_t packet = 62;
  std::size_t tx_buffer = 128;
};

// Parses the configuration text above; on a fault returns nothing and sets
// `error` to a phrase that says what is wrong with it.
std::optional<AdapterConfig> ParseAdapter(std::string_view text, std::string* error);
// The configuration as text that ParseAdapter reads back to the same.
std::string FormatAdapter(const AdapterConfig& config);

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_USB_ADAPTER_H
