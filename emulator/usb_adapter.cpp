/*
 * Walks the text one comma-separated item at a time, overwriting defaults in a local config that
 * is returned only if the whole text parses. The formatter writes the fields back in the same
 * syntax.
 */
#include "emulator/usb_adapter.h"

#include <charconv>
#include <cstdint>

namespace tkw::emu {

namespace {

constexpr std::uint64_t kLatencyLimitMs = 255;
constexpr std::uint64_t kPacketLimit = 4'096;
constexpr std::uint64_t kTxBufferLimit = 65'536;

// Succeeds only if digits fill the whole text: "16ms" stops short of the end, and a sign, a space
// or an overflowing number fails too. On a range failure the value has already been overwritten.
bool ParseNumber(std::string_view text, std::uint64_t low, std::uint64_t high,
                 std::uint64_t* value) {
  const char* end = text.data() + text.size();
  const auto [at, problem] = std::from_chars(text.data(), end, *value);
  return problem == std::errc() && at == end && !text.empty() && *value >= low &&
         *value <= high;
}

}  // namespace

std::optional<AdapterConfig> ParseAdapter(std::string_view text, std::string* error) {
  AdapterConfig config;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // Stepping past the comma makes the loop end. A trailing comma leaves nothing to parse and is
    // accepted, while ",packet:8" yields an empty key and is refused. A repeated key keeps its
    // last value.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto colon = item.find(':');
    const std::string_view key = item.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
    std::uint64_t number = 0;
    if (key == "latency") {
      if (!ParseNumber(value, 0, kLatencyLimitMs, &number)) {
        *error = "has a bad latency (use latency:MS, 0 to 255 milliseconds)";
        return std::nullopt;
      }
      config.latency = number * kMillisecond;
    } else if (key == "packet") {
      if (!ParseNumber(value, 1, kPacketLimit, &number)) {
        *error = "has a bad packet size (use packet:N, 1 to 4096 bytes)";
        return std::nullopt;
      }
      config.packet = number;
    } else if (key == "tx-buffer") {
      if (!ParseNumber(value, 1, kTxBufferLimit, &number)) {
        *error = "has a bad transmit buffer (use tx-buffer:N, 1 to 65536 bytes)";
        return std::nullopt;
      }
      config.tx_buffer = number;
    } else {
      *error = "has an item that is not latency:MS, packet:N or tx-buffer:N";
      return std::nullopt;
    }
  }
  return config;
}

// Division drops any part of a millisecond, so only whole-millisecond latencies survive the round
// trip.
std::string FormatAdapter(const AdapterConfig& config) {
  return "latency:" + std::to_string(config.latency / kMillisecond) +
         ",packet:" + std::to_string(config.packet) +
         ",tx-buffer:" + std::to_string(config.tx_buffer);
}

}  // namespace tkw::emu
