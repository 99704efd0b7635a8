/*
 * Splits a received Telnet stream into line data and commands, and frames both for sending. Feed
 * handles one byte at a time; state_ and the half-built command in pending_ outlast the call, so a
 * Reader serves a single stream, fed in order. The Append functions keep no state and add to the
 * end of the caller's buffer.
 */
#include "hostio/telnet.h"

namespace tkw::hostio::telnet {

void Reader::Feed(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* data,
                  std::vector<Command>* commands) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t byte = bytes[i];
    switch (state_) {
      case State::kData:
        if (byte == kIac) {
          state_ = State::kIac;
        } else {
          data->push_back(byte);
        }
        break;
      case State::kIac:
        if (byte == kIac) {
          data->push_back(kIac);
          state_ = State::kData;
        } else if (byte == kWill || byte == kWont || byte == kDo || byte == kDont ||
                   byte == kSb) {
          // A fresh Command drops the payload of the one before, which pending_ still holds after
          // it was handed over.
          pending_ = Command{byte, 0, {}};
          state_ = State::kOption;
        } else {
          // NOP, go-ahead and the like carry nothing for a serial line.
          state_ = State::kData;
        }
        break;
      case State::kOption:
        pending_.option = byte;
        if (pending_.verb == kSb) {
          state_ = State::kSub;
        } else {
          commands->push_back(pending_);
          state_ = State::kData;
        }
        break;
      case State::kSub:
        // 0xFF is tested before the length, so the end is found even when the payload is already
        // full.
        if (byte == kIac) {
          state_ = State::kSubIac;
        } else if (pending_.payload.size() < kLongestPayload) {
          pending_.payload.push_back(byte);
        }
        break;
      case State::kSubIac:
        if (byte == kIac) {
          if (pending_.payload.size() < kLongestPayload) pending_.payload.push_back(kIac);
          state_ = State::kSub;
        } else if (byte == kSe) {
          commands->push_back(pending_);
          state_ = State::kData;
        } else {
          // A server that forgot the SE: what it began is over, and this
          // is a command of its own.
          commands->push_back(pending_);
          state_ = State::kIac;
          // The byte is read again as the one after 0xFF; the kIac state does not call Feed, so
          // this goes one level deep. 255 250 44 5 255 251 0 gives option 44 with payload 5, then
          // WILL for option 0.
          Feed(&byte, 1, data, commands);
        }
        break;
    }
  }
}

void AppendData(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>* out) {
  for (std::size_t i = 0; i < size; ++i) {
    out->push_back(data[i]);
    if (data[i] == kIac) out->push_back(kIac);
  }
}

void AppendNegotiation(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>* out) {
  out->insert(out->end(), {kIac, verb, option});
}

void AppendSubnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& payload,
                          std::vector<std::uint8_t>* out) {
  out->insert(out->end(), {kIac, kSb, option});
  // Only the payload is doubled, the framing stays single: option 44 with payload 1, 255 goes out
  // as 255 250 44 1 255 255 255 240.
  AppendData(payload.data(), payload.size(), out);
  out->insert(out->end(), {kIac, kSe});
}

}  // namespace tkw::hostio::telnet
