// The Telnet framing of a serial port on the network: the data with its
// 0xFF bytes doubled, and the commands a server puts among them.
//
// A server's commands arrive split wherever TCP splits them, so the reader
// is a state machine fed whatever each read gave; it hands back the data
// and the commands whole, never a half of either.
#ifndef TKW_HOSTIO_TELNET_H
#define TKW_HOSTIO_TELNET_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkw::hostio::telnet {

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;

constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPortOption = 44;

// A command of the server's: an option's negotiation (verb is WILL, WONT,
// DO or DONT) or a subnegotiation (verb is SB, with its payload, the
// doubled 0xFF in it undone).
struct Command {
  std::uint8_t verb = 0;
  std::uint8_t option = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const Command& other) const {
    return verb == other.verb && option == other.option && payload == other.payload;
  }
};

class Reader {
 public:
  // A subnegotiation longer than this is no answer of the port's (those
  // are a few bytes); the rest of it is dropped, its end still awaited.
  static constexpr std::size_t kLongestPayload = 64;

  // Takes `size` bytes of the stream: the data among them is appended to
  // `data`, each command completed by them to `commands`.
  void Feed(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* data,
            std::vector<Command>* commands);

 private:
  enum class State { kData, kIac, kOption, kSub, kSubIac };
  State state_ = State::kData;
  Command pending_;
};

// `data` as it goes on the stream: each 0xFF doubled.
void AppendData(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>* out);
void AppendNegotiation(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>* out);
void AppendSubnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& payload,
                          std::vector<std::uint8_t>* out);

}  // namespace tkw::hostio::telnet

#endif  // TKW_HOSTIO_TELNET_H
