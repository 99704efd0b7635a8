/*
 * Parses and formats the noise settings and decides, byte by byte, what a noisy line does to the
 * traffic. ParseLineNoise fills a LineNoiseConfig; the LineNoise constructor turns its rates into
 * three stacked thresholds on a 32-bit scale; Next counts the byte, checks direction and range,
 * then compares one draw with those thresholds. Both directions draw from the same generator, so
 * the faults depend on the order of calls across both, not only on the seed.
 */
#include "emulator/line_noise.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "emulator/host_process.h"

namespace tkw::emu {

namespace {

// splitmix64's constants: the golden-ratio step and the two mixing
// multipliers.
constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kMix1 = 0xBF58476D1CE4E5B9ull;
constexpr std::uint64_t kMix2 = 0x94D049BB133111EBull;

// A draw's top 32 bits decide whether a byte suffers a fault; the next
// draw, what the fault does.
constexpr int kDecisionShift = 32;
// One past the largest decision, so a threshold of this value catches every draw; holding it takes
// more than 32 bits.
constexpr std::uint64_t kDecisionRange = std::uint64_t{1} << kDecisionShift;
constexpr int kBitsPerByte = 8;
constexpr int kInsertValueShift = 8;
constexpr std::uint64_t kByteMask = 0xFF;

constexpr char kItemSeparator = ',';
constexpr char kKeySeparator = ':';
constexpr char kRangeSeparator = '-';
constexpr std::string_view kRatePrefix = "1/";

std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * kMix1;
  z = (z ^ (z >> 27)) * kMix2;
  return z ^ (z >> 31);
}

// Accepts a number only if it uses up the whole text: for "12x" from_chars stops at the x and the
// result is false, though *out already holds 12. A value too large for Number fails as well.
template <typename Number>
bool ParseNumber(std::string_view text, Number* out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

// "1/N" with N at least 1, or "0" for never.
bool ParseRate(std::string_view text, std::uint32_t* one_in) {
  if (text == "0") {
    *one_in = 0;
    return true;
  }
  if (text.substr(0, kRatePrefix.size()) != kRatePrefix) return false;
  // The test after parsing turns away 1/0, since a stored 0 would mean never.
  return ParseNumber(text.substr(kRatePrefix.size()), one_in) && *one_in >= 1;
}

std::string RateText(std::uint32_t one_in) {
  return one_in == 0 ? "0" : std::string(kRatePrefix) + std::to_string(one_in);
}

// The part of the 2^32 decisions that a rate claims, rounded down: 1/256 gives 16777216, 1/3 gives
// 1431655765.
std::uint64_t Share(std::uint32_t one_in) {
  return one_in == 0 ? 0 : kDecisionRange / one_in;
}

}  // namespace

std::uint64_t NoiseRandom::Next() {
  state_ += kGoldenGamma;
  return Mix(state_);
}

std::optional<LineNoiseConfig> ParseLineNoise(std::string_view text, std::string* error) {
  LineNoiseConfig config;
  bool any_fault = false;
  std::vector<std::string_view> items;
  // start may equal the size, so a trailing comma yields one last empty item, which is then
  // refused for having no colon.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(kItemSeparator, start), text.size());
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (std::string_view item : items) {
    const std::size_t colon = item.find(kKeySeparator);
    if (colon == std::string_view::npos) {
      *error = "has an item without a value (\"" + QuoteValue(item) +
               "\"; items are key:value, separated by commas)";
      return std::nullopt;
    }
    const std::string_view key = item.substr(0, colon);
    const std::string_view value = item.substr(colon + 1);
    const auto bad = [&](const char* expected) {
      *error = "has " + QuoteValue(item) + ", where " + QuoteValue(key) + " takes " + expected;
      return std::nullopt;
    };
    if (key == "flip" || key == "drop" || key == "insert") {
      std::uint32_t* rate = key == "flip"   ? &config.flip_one_in
                            : key == "drop" ? &config.drop_one_in
                                            : &config.insert_one_in;
      if (!ParseRate(value, rate)) return bad("a rate 1/N (N at least 1) or 0");
      any_fault = any_fault || *rate != 0;
    } else if (key == "dir") {
      if (value == "both") {
        config.from_pc = config.to_pc = true;
      } else if (value == "out") {
        config.from_pc = true;
        config.to_pc = false;
      } else if (value == "in") {
        config.from_pc = false;
        config.to_pc = true;
      } else {
        return bad("out, in or both");
      }
    } else if (key == "range") {
      const std::size_t dash = value.find(kRangeSeparator);
      if (dash == std::string_view::npos || !ParseNumber(value.substr(0, dash), &config.first_byte)) {
        return bad("first-last or first- (byte counts from 0)");
      }
      const std::string_view last = value.substr(dash + 1);
      // Set before the parse so that "100-" leaves the range open, even if an earlier range item
      // had closed it.
      config.last_byte = std::numeric_limits<std::uint64_t>::max();
      if (!last.empty() && !ParseNumber(last, &config.last_byte)) {
        return bad("first-last or first- (byte counts from 0)");
      }
      if (config.last_byte < config.first_byte) return bad("a range whose last byte is not before its first");
    } else if (key == "seed") {
      if (!ParseNumber(value, &config.seed)) return bad("a decimal number");
    } else {
      *error = "has an unknown item \"" + QuoteValue(key) +
               "\" (use flip, drop, insert, dir, range, seed)";
      return std::nullopt;
    }
  }
  if (!any_fault) {
    *error = "names no fault (give flip, drop or insert a rate such as 1/256)";
    return std::nullopt;
  }
  return config;
}

std::string FormatLineNoise(const LineNoiseConfig& config) {
  std::string text = "flip:" + RateText(config.flip_one_in) +
                     ",drop:" + RateText(config.drop_one_in) +
                     ",insert:" + RateText(config.insert_one_in) + ",dir:";
  text += config.from_pc && config.to_pc ? "both" : config.from_pc ? "out" : "in";
  text += ",range:" + std::to_string(config.first_byte) + "-";
  if (config.last_byte != std::numeric_limits<std::uint64_t>::max()) {
    text += std::to_string(config.last_byte);
  }
  text += ",seed:" + std::to_string(config.seed);
  return text;
}

// Mix(0) is 0, so the + 1 keeps stream 0 from starting on the bare seed.
LineNoise::LineNoise(const LineNoiseConfig& config, std::uint64_t stream)
    : config_(config),
      random_(config.seed ^ Mix(stream + 1)) {
  // A rate of 1/1 claims the whole draw; the kinds after it then get none.
  flip_below_ = std::min(Share(config.flip_one_in), kDecisionRange);
  // Each share starts where the previous one ended. With rates 1/2, 1/4 and 1/8 the ends are
  // 2147483648, 3221225472 and 3758096384, and the last eighth of the draws leaves the byte alone.
  drop_below_ = std::min(flip_below_ + Share(config.drop_one_in), kDecisionRange);
  insert_below_ = std::min(drop_below_ + Share(config.insert_one_in), kDecisionRange);
}

NoiseEffect LineNoise::Next(LineDirection direction, std::uint8_t value) {
  NoiseCounts& counts = counts_[static_cast<int>(direction)];
  // Counted before the checks, so bytes outside the range still move the position on, though they
  // take no draw.
  const std::uint64_t index = counts.bytes++;
  const bool exposed = direction == LineDirection::kFromPc ? config_.from_pc : config_.to_pc;
  if (!exposed || index < config_.first_byte || index > config_.last_byte) return {};
  const std::uint64_t decision = random_.Next() >> kDecisionShift;
  if (decision >= insert_below_) return {};
  // A byte left alone takes one draw and a faulty one two; changing that would shift the later
  // faults of a seed.
  const std::uint64_t detail = random_.Next();
  if (decision < flip_below_) {
    ++counts.flips;
    // With detail 10 the bit is 2, and 0x41 arrives as 0x45.
    const int bit = static_cast<int>(detail % kBitsPerByte);
    return {NoiseKind::kFlip, static_cast<std::uint8_t>(value ^ (1u << bit))};
  }
  if (decision < drop_below_) {
    ++counts.drops;
    return {NoiseKind::kDrop, value};
  }
  ++counts.inserts;
  // Bits 8 to 15 of the draw become the extra byte: 0x1234 gives 0x12.
  return {NoiseKind::kInsert, static_cast<std::uint8_t>((detail >> kInsertValueShift) & kByteMask)};
}

}  // namespace tkw::emu
