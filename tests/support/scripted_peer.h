// A far end a test writes byte by byte: it records what the PC sends, with
// the time and the rate, and answers what and when the test says.
#ifndef TKW_TESTS_SUPPORT_SCRIPTED_PEER_H
#define TKW_TESTS_SUPPORT_SCRIPTED_PEER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulator/serial_line.h"
#include "station/station.h"

namespace tkw::test {

struct PeerHeard {
  emu::Nanoseconds time;
  emu::LineByte byte;
};

class ScriptedPeer : public emu::SerialPeer {
 public:
  ScriptedPeer(station::Station& pc, int com) : pc_(pc), line_(pc.line(com)) { line_.Attach(this); }
  ~ScriptedPeer() override { line_.Attach(nullptr); }

  void Receive(emu::LineByte byte) override {
    heard_.push_back({pc_.machine().clock().Now(), byte});
    if (on_receive_) on_receive_(byte);
  }

  // Called for every byte from the PC, after it has been recorded.
  void OnReceive(std::function<void(emu::LineByte)> handler) { on_receive_ = std::move(handler); }

  void Send(std::uint8_t value, std::uint32_t rate) { line_.SendFromPeer(value, rate); }
  void Send(const std::string& bytes, std::uint32_t rate) {
    for (char c : bytes) Send(static_cast<std::uint8_t>(c), rate);
  }
  void SendAfter(emu::Nanoseconds delay, std::uint8_t value, std::uint32_t rate) {
    pc_.machine().clock().ScheduleAfter(delay, [this, value, rate] { Send(value, rate); });
  }
  void SendAfter(emu::Nanoseconds delay, const std::string& bytes, std::uint32_t rate) {
    pc_.machine().clock().ScheduleAfter(delay, [this, bytes, rate] { Send(bytes, rate); });
  }

  const std::vector<PeerHeard>& heard() const { return heard_; }
  // The values heard, in order.
  std::string HeardBytes() const {
    std::string bytes;
    for (const auto& h : heard_) bytes.push_back(static_cast<char>(h.byte.value));
    return bytes;
  }
  void ClearHeard() { heard_.clear(); }

 private:
  station::Station& pc_;
  emu::SerialLine& line_;
  std::vector<PeerHeard> heard_;
  std::function<void(emu::LineByte)> on_receive_;
};

}  // namespace tkw::test

#endif  // TKW_TESTS_SUPPORT_SCRIPTED_PEER_H
