// A noisy serial line: bit flips, lost bytes and bytes out of nowhere, at
// chosen rates, in either direction, over a chosen stretch of the traffic.
//
// The faults are drawn from a seeded generator of our own (splitmix64), so a
// seed gives the same faults on every host and with every standard library:
// a download that fails under noise can be run again, fault for fault.
//
// Configuration text (TKW_LINE_NOISE, and the campaign's options), a list of
// key:value items separated by commas:
//
//   flip:1/N     one byte in N has one of its bits inverted
//   drop:1/N     one byte in N is lost
//   insert:1/N   one byte in N is followed by a random extra byte
//   dir:D        out (PC to far end), in (far end to PC) or both (default)
//   range:A-B    only bytes A to B (counted from 0, each direction on its
//                own count) are exposed; "A-" runs to the end (default 0-)
//   seed:S       the generator's seed, a decimal number (default 0)
//
// At least one of flip, drop and insert must be given. A byte suffers at most
// one fault: one draw per exposed byte picks flip, drop, insert or nothing,
// with the three rates side by side.
#ifndef TKW_EMULATOR_LINE_NOISE_H
#define TKW_EMULATOR_LINE_NOISE_H

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tkw::emu {

// splitmix64: each output is a bijective mix of a counter stepped by the
// golden ratio, so any seed, 0 included, gives a full-period stream.
class NoiseRandom {
 public:
  explicit NoiseRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();

 private:
  std::uint64_t state_;
};

enum class LineDirection {
  kFromPc,  // PC to far end ("PC>" in the trace)
  kToPc,    // far end to PC ("PC<")
};
constexpr int kLineDirections = 2;

enum class NoiseKind { kNone, kFlip, kDrop, kInsert };

// What happens to one byte: for a flip, `value` is the byte as it arrives;
// for an insert, the extra byte that follows it.
struct NoiseEffect {
  NoiseKind kind = NoiseKind::kNone;
  std::uint8_t value = 0;
};

struct LineNoiseConfig {
  // 1 in `one_in` bytes; 0: never.
  std::uint32_t flip_one_in = 0;
  std::uint32_t drop_one_in = 0;
  std::uint32_t insert_one_in = 0;
  bool from_pc = true;
  bool to_pc = true;
  std::uint64_t first_byte = 0;
  std::uint64_t last_byte = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seed = 0;
};

// Parses the configuration text above; on a fault returns nothing and sets
// `error` to a phrase that says what is wrong with it.
std::optional<LineNoiseConfig> ParseLineNoise(std::string_view text, std::string* error);
// The configuration as text that ParseLineNoise reads back to the same.
std::string FormatLineNoise(const LineNoiseConfig& config);

struct NoiseCounts {
  std::uint64_t bytes = 0;  // bytes that went by in this direction
  std::uint64_t flips = 0;
  std::uint64_t drops = 0;
  std::uint64_t inserts = 0;
  std::uint64_t faults() const { return flips + drops + inserts; }
};

// The noise of one line. `stream` tells lines of one PC apart, so that each
// draws its own faults from the same seed.
class LineNoise {
 public:
  explicit LineNoise(const LineNoiseConfig& config, std::uint64_t stream = 0);

  // Called once for every byte that goes by, in the order they go.
  NoiseEffect Next(LineDirection direction, std::uint8_t value);

  const LineNoiseConfig& config() const { return config_; }
  const NoiseCounts& counts(LineDirection direction) const {
    return counts_[static_cast<int>(direction)];
  }
  std::uint64_t faults() const {
    return counts_[0].faults() + counts_[1].faults();
  }

 private:
  LineNoiseConfig config_;
  NoiseRandom random_;
  // Upper ends of the three kinds' shares of a 32-bit draw.
  std::uint64_t flip_below_ = 0;
  std::uint64_t drop_below_ = 0;
  std::uint64_t insert_below_ = 0;
  std::array<NoiseCounts, kLineDirections> counts_{};
};

}  // namespace tkw::emu

#endif  // TKW_EMULATOR_LINE_NOISE_H
