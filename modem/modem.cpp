#include "modem/modem.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "protocol/guards.h"
#include "wire/line_byte.h"

namespace tkw::modem {

namespace {

constexpr std::uint32_t kSegmentOffsetMask = 0xFFFF;
constexpr int kBitsPerByte = 8;
// The image's own check sits in its last two data bytes, low byte first.
constexpr std::size_t kImageCheckBytes = 2;

bool Adoptable(std::uint32_t rate) {
  return std::find(line::kAdoptableRates.begin(), line::kAdoptableRates.end(),
                   rate) != line::kAdoptableRates.end();
}

bool ImageCheckHolds(const std::vector<std::uint8_t>& data) {
  if (data.size() < kImageCheckBytes) return false;
  const std::size_t covered = data.size() - kImageCheckBytes;
  const std::uint16_t stored = static_cast<std::uint16_t>(
      data[covered] | (data[covered + 1] << kBitsPerByte));
  return Crc16Mcrf4xx(data.data(), covered) == stored;
}

}  // namespace

SimulatedModem::SimulatedModem(wire::Clock& clock, SendFunction send,
                               ModemOptions options)
    : clock_(clock),
      send_(std::move(send)),
      options_(options),
      commands_(flash_) {
  if (options_.fault == ModemFault::kSilent) state_ = ModemState::kHung;
}

SimulatedModem::~SimulatedModem() { CancelAll(); }

// ---- the line -------------------------------------------------------------------

void SimulatedModem::Log(const LoggedByte& entry) {
  if (options_.keep_log) log_.push_back(entry);
}

void SimulatedModem::Receive(std::uint8_t value, std::uint32_t rate,
                             bool sent_before_xoff_reached_it) {
  // Listening, the receiver follows each byte's own rate (it is looking for
  // the rate); otherwise it reads at its rate and garbles any other.
  const bool garbled = receiver_rate_ != 0 && rate != receiver_rate_;
  const std::uint8_t seen =
      garbled ? wire::GarbleByte(value, rate, receiver_rate_) : value;
  Log({clock_.Now(), LoggedByte::Direction::kToModem, value, rate, garbled, seen, 0});
  const std::size_t logged = log_.size();
  switch (state_) {
    case ModemState::kListening:
      Listen(value, rate);
      break;
    case ModemState::kAwaitProbe:
      TakeProbe(seen, garbled);
      break;
    case ModemState::kAwaitSelection:
      TakeSelection(seen);
      break;
    case ModemState::kReceiving:
      TakeImageByte(seen, sent_before_xoff_reached_it);
      break;
    case ModemState::kCommandMode:
      TakeCommandByte(value, rate, seen);
      break;
    case ModemState::kEchoing:
    case ModemState::kErasing:
    case ModemState::kVerifying:
    case ModemState::kRestarting:
    case ModemState::kRebooting:
    case ModemState::kHung:
      // Busy with something else: the loader does not read its receiver.
      break;
  }
  if (options_.keep_log && logged > 0 && logged <= log_.size()) {
    log_[logged - 1].buffer_fill = receive_buffer_.size();
  }
}

void SimulatedModem::Send(std::uint8_t value, std::uint32_t rate) {
  const Nanoseconds start = std::max(clock_.Now(), tx_idle_at_);
  tx_idle_at_ = start + wire::CharacterTimeAtRate(rate);
  Log({clock_.Now(), LoggedByte::Direction::kFromModem, value, rate, false, value,
       receive_buffer_.size()});
  if (send_) send_(value, rate);
}

// ---- events ---------------------------------------------------------------------

wire::Clock::EventId SimulatedModem::Schedule(Nanoseconds delay, Action action) {
  auto id = std::make_shared<wire::Clock::EventId>(0);
  *id = clock_.ScheduleAfter(delay, [this, id, action = std::move(action)] {
    pending_events_.erase(*id);
    action();
  });
  pending_events_.insert(*id);
  return *id;
}

void SimulatedModem::Cancel(wire::Clock::EventId& id) {
  if (id == 0) return;
  clock_.Cancel(id);
  pending_events_.erase(id);
  id = 0;
}

void SimulatedModem::CancelAll() {
  for (wire::Clock::EventId id : pending_events_) clock_.Cancel(id);
  pending_events_.clear();
  step_limit_event_ = 0;
  inter_gap_event_ = 0;
  drain_scheduled_ = false;
}

// ---- handshake ------------------------------------------------------------------

void SimulatedModem::Listen(std::uint8_t value, std::uint32_t rate) {
  if (MatchEntry(value, rate)) OpenSession(rate);
}

bool SimulatedModem::MatchEntry(std::uint8_t value, std::uint32_t rate) {
  if (!Adoptable(rate)) {
    entry_matched_ = 0;
    return false;
  }
  if (entry_matched_ > 0 && rate != entry_rate_) entry_matched_ = 0;
  if (value == EntrySequence[entry_matched_]) {
    ++entry_matched_;
  } else {
    // The sequence's bytes are all different, so a failed match can only
    // restart at its first byte.
    entry_matched_ = value == EntrySequence[0] ? 1 : 0;
  }
  entry_rate_ = rate;
  if (entry_matched_ != EntrySequenceLength) return false;
  entry_matched_ = 0;
  return true;
}

void SimulatedModem::OpenSession(std::uint32_t rate) {
  ++sessions_;
  adopted_rate_ = rate;
  // The probe comes at its own rate, whatever the user's.
  receiver_rate_ = line::kProbeRate;
  state_ = ModemState::kAwaitProbe;
  // Each session answers with the next of the ready answers in turn.
  const std::uint8_t ready = ReadyAnswers[(sessions_ - 1) % ReadyAnswerCount];
  Schedule(options_.timings.ready_answer_delay, [this, ready] {
    if (options_.fault == ModemFault::kNoise) {
      for (std::uint8_t noise : line::kNoise) Send(noise, adopted_rate_);
    }
    Send(ready, adopted_rate_);
  });
  ArmStepLimit();
}

void SimulatedModem::TakeProbe(std::uint8_t value, bool garbled) {
  Cancel(step_limit_event_);
  if (garbled || value != ProbeByte || options_.fault == ModemFault::kNoEcho) {
    BackToListening();
    return;
  }
  state_ = ModemState::kEchoing;
  receiver_rate_ = adopted_rate_;
  Schedule(options_.timings.probe_echo_delay, [this] {
    if (options_.fault == ModemFault::kBadEcho) {
      Send(line::kBadEcho, line::kEchoRate);
      BackToListening();
      return;
    }
    Send(ProbeByte, line::kEchoRate);
    const Nanoseconds echo_gone = tx_idle_at_ - clock_.Now();
    Schedule(echo_gone + options_.timings.ident_delay,
             [this] { SendIdentification(); });
  });
}

void SimulatedModem::SendIdentification() {
  const std::uint8_t platform = options_.fault == ModemFault::kPlatform
                                    ? line::kForeignPlatform
                                    : options_.platform;
  const std::uint8_t country = options_.fault == ModemFault::kCountry
                                   ? line::kForeignCountry
                                   : line::kIdentCountry;
  std::uint8_t ident[IdentByteCount] = {line::kIdentBoardRevision, 0, 0,
                                        line::kIdentLoaderRevision};
  ident[IdentPlatformIndex] = platform;
  ident[IdentCountryIndex] = country;
  for (const std::uint8_t byte : ident) Send(byte, adopted_rate_);
  state_ = ModemState::kAwaitSelection;
  selection_.clear();
  ArmStepLimit();
}

void SimulatedModem::TakeSelection(std::uint8_t value) {
  selection_.push_back(value);
  if (selection_.size() == 1) {
    if (value == RefusalByte) {
      ++refusals_;
      BackToListening();
    } else if (value != LoaderStageByte && value != CodeStageByte) {
      RejectSelection();
    }
    return;
  }
  if (selection_.size() < 1 + ConfirmLength) return;
  const std::uint8_t* confirm =
      selection_[0] == CodeStageByte ? CodeConfirm : LoaderConfirm;
  if (!std::equal(selection_.begin() + 1, selection_.end(), confirm)) {
    RejectSelection();
    return;
  }
  StartStage(selection_[0]);
}

void SimulatedModem::RejectSelection() {
  // The loader says nothing: it cannot tell a garbled selection from line
  // noise, so it waits for the next entry sequence.
  ++rejected_selections_;
  BackToListening();
}

void SimulatedModem::ArmStepLimit() {
  Cancel(step_limit_event_);
  step_limit_event_ = Schedule(options_.timings.handshake_step_limit, [this] {
    step_limit_event_ = 0;
    BackToListening();
  });
}

void SimulatedModem::BackToListening() {
  CancelAll();
  ResetReception();
  state_ = ModemState::kListening;
  receiver_rate_ = 0;
  entry_matched_ = 0;
}

void SimulatedModem::Hang() {
  CancelAll();
  state_ = ModemState::kHung;
}

// ---- a stage --------------------------------------------------------------------

bool SimulatedModem::CodeStage() const {
  return !stages_.empty() && stages_.back().stage == CodeStageByte;
}

bool SimulatedModem::LoaderStage() const {
  return !stages_.empty() && stages_.back().stage == LoaderStageByte;
}

void SimulatedModem::StartStage(std::uint8_t stage) {
  Cancel(step_limit_event_);
  StageReport report;
  report.stage = stage;
  report.rate = adopted_rate_;
  if (stages_.size() >= kKeptStageReports) {
    stages_.erase(stages_.begin());
    ++stages_dropped_;
  }
  stages_.push_back(report);
  state_ = ModemState::kErasing;
  if (options_.fault == ModemFault::kNoEraseReport && LoaderStage()) {
    Hang();
    return;
  }
  SendStatus(ModemStatusErasing);
  Schedule(options_.timings.erase_time, [this] { FinishErase(); });
}

void SimulatedModem::FinishErase() {
  if (LoaderStage()) {
    flash_.Erase(kBootBlockStart, FlashMemory::kSize);
  } else {
    flash_.Erase(0, kBootBlockStart);
  }
  std::uint8_t status = ModemStatusErased;
  if (options_.fault == ModemFault::kEraseError && LoaderStage()) {
    status = ModemStatusEraseError;
  }
  if (options_.fault == ModemFault::kVoltage && CodeStage()) {
    status = ModemStatusVoltage;
  }
  current().erase_status = status;
  if (status != ModemStatusErased) {
    EndStage(status);
    return;
  }
  SendStatus(status);
  ResetReception();
  state_ = ModemState::kReceiving;
  // The downloader sends the image as soon as it has the 22; if it never
  // does, that is a gap like any other.
  ArmInterGap();
}

void SimulatedModem::ResetReception() {
  receive_buffer_.clear();
  drain_scheduled_ = false;
  committing_ = false;
  buffer_above_high_water_ = false;
  xoff_sent_ = false;
  reader_.Reset();
  segment_base_ = 0;
  unwritten_.clear();
  open_segment_ = 0;
  held_record_.reset();
  image_data_.clear();
}

void SimulatedModem::TakeImageByte(std::uint8_t value, bool sent_before_xoff_reached_it) {
  if (receive_buffer_.size() < kReceiveBufferBytes) {
    receive_buffer_.push_back(value);
    peak_fill_ = std::max(peak_fill_, receive_buffer_.size());
    current().peak_buffer_fill = std::max(current().peak_buffer_fill, receive_buffer_.size());
  } else if (sent_before_xoff_reached_it) {
    // On a wire the XOFF would have held this byte back; the host that
    // wrote it late keeps the byte instead of blaming the PC.
    receive_buffer_.push_back(value);
    ++late_xoff_bytes_;
    ++current().late_xoff_bytes;
  } else {
    // No room: the byte is lost, and the record it belonged to will fail
    // its checksum.
    ++overrun_bytes_;
    ++current().overrun_bytes;
  }
  if (!buffer_above_high_water_ && receive_buffer_.size() > kReceiveHighWater) {
    buffer_above_high_water_ = true;
    UpdateFlowControl();
  }
  if (!xoff_sent_) ArmInterGap();
  KickDrain();
}

void SimulatedModem::KickDrain() {
  if (state_ != ModemState::kReceiving || drain_scheduled_ || committing_ ||
      receive_buffer_.empty()) {
    return;
  }
  drain_scheduled_ = true;
  Schedule(options_.timings.drain_time_per_byte, [this] {
    drain_scheduled_ = false;
    DrainOne();
  });
}

void SimulatedModem::DrainOne() {
  if (state_ != ModemState::kReceiving || committing_ || receive_buffer_.empty()) {
    return;
  }
  const std::uint8_t byte = receive_buffer_.front();
  receive_buffer_.pop_front();
  if (std::optional<HexRecord> record = reader_.Take(byte)) TakeRecord(*record);
  if (state_ != ModemState::kReceiving) return;
  if (buffer_above_high_water_ && receive_buffer_.size() <= kReceiveLowWater) {
    buffer_above_high_water_ = false;
    UpdateFlowControl();
  }
  KickDrain();
}

void SimulatedModem::TakeRecord(const HexRecord& record) {
  StageReport& report = current();
  ++report.records;
  if (CodeStage() && report.records == options_.fault_record) {
    switch (options_.fault) {
      case ModemFault::kLineChecksum:
        EndStage(ModemStatusBadLineChecksum);
        return;
      case ModemFault::kStrayByte:
        Send(line::kStrayByte, adopted_rate_);
        break;
      case ModemFault::kXoffStall:
        if (!xoff_sent_) {
          Send(line::kXoff, adopted_rate_);
          xoff_sent_ = true;
          ++report.xoffs;
        }
        Hang();
        return;
      default:
        break;
    }
  }
  if (!record.checksum_ok) {
    EndStage(ModemStatusBadLineChecksum);
    return;
  }
  // A record of the wrong shape is as useless to the loader as a garbled
  // one; it has no other status to say so.
  switch (record.type) {
    case record::kData:
      if (!StageData(record)) {
        held_record_ = record;
        BeginCommit();
      }
      return;
    case record::kExtendedSegmentAddress:
      if (record.count != record::kSegmentDataBytes) break;
      segment_base_ = static_cast<std::uint32_t>(
                          (record.data[0] << kBitsPerByte) | record.data[1]) *
                      record::kParagraphBytes;
      return;
    case record::kStartSegmentAddress:
      if (record.count != record::kStartDataBytes) break;
      return;
    case record::kEndOfFile:
      if (record.count != 0) break;
      state_ = ModemState::kVerifying;
      Cancel(inter_gap_event_);
      // Nothing after the end of the image belongs to it, and a sender still
      // held for a full buffer must be let go: after the verdict it goes on
      // to talk to the next loader or to the new code.
      receive_buffer_.clear();
      buffer_above_high_water_ = false;
      if (!unwritten_.empty()) {
        BeginCommit();
      } else {
        UpdateFlowControl();
        Schedule(options_.timings.verify_time, [this] { Verdict(); });
      }
      return;
    default:
      break;
  }
  EndStage(ModemStatusBadLineChecksum);
}

bool SimulatedModem::StageData(const HexRecord& record) {
  const std::uint32_t first =
      (segment_base_ + record.offset) & FlashMemory::kAddressMask;
  const std::uint32_t segment = FlashMemory::SegmentOf(first);
  if (!unwritten_.empty() && segment != open_segment_) return false;
  for (std::size_t i = 0; i < record.count; ++i) {
    // The offset wraps inside its segment base, as a real-mode address does.
    const std::uint32_t offset =
        (record.offset + static_cast<std::uint32_t>(i)) & kSegmentOffsetMask;
    unwritten_.emplace_back((segment_base_ + offset) & FlashMemory::kAddressMask,
                            record.data[i]);
    image_data_.push_back(record.data[i]);
  }
  open_segment_ = segment;
  current().data_bytes += record.count;
  return true;
}

void SimulatedModem::BeginCommit() {
  committing_ = true;
  UpdateFlowControl();
  Schedule(options_.timings.segment_commit_time, [this] { FinishCommit(); });
}

void SimulatedModem::FinishCommit() {
  committing_ = false;
  StageReport& report = current();
  ++report.segment_commits;
  bool written = true;
  for (const auto& [address, value] : unwritten_) {
    written = flash_.Program(address, value) && written;
  }
  unwritten_.clear();
  if (options_.fault == ModemFault::kWriteError && CodeStage() &&
      report.segment_commits == 1) {
    written = false;
  }
  if (!written) {
    EndStage(ModemStatusWriteError);
    return;
  }
  UpdateFlowControl();
  if (state_ == ModemState::kVerifying) {
    Schedule(options_.timings.verify_time, [this] { Verdict(); });
    return;
  }
  if (held_record_) {
    const HexRecord record = *held_record_;
    held_record_.reset();
    StageData(record);
  }
  KickDrain();
}

void SimulatedModem::Verdict() {
  std::uint8_t status =
      ImageCheckHolds(image_data_) ? ModemStatusSuccess : ModemStatusBadCrc;
  if (CodeStage()) {
    if (options_.fault == ModemFault::kNoVerdict) {
      Hang();
      return;
    }
    if (options_.fault == ModemFault::kBadCrc) status = ModemStatusBadCrc;
  }
  if (LoaderStage() && options_.fault == ModemFault::kLoaderBadCrc) {
    status = ModemStatusBadCrc;
  }
  if (status != ModemStatusSuccess) {
    EndStage(status);
    return;
  }
  current().result = status;
  SendStatus(status);
  CancelAll();
  ResetReception();
  if (LoaderStage()) {
    if (options_.fault == ModemFault::kNoRestart) {
      Hang();
      return;
    }
    state_ = ModemState::kRestarting;
    receiver_rate_ = 0;
    Schedule(options_.timings.loader_restart_time, [this] {
      ++loader_restarts_;
      BackToListening();
    });
  } else {
    state_ = ModemState::kRebooting;
    Schedule(options_.timings.code_reboot_time, [this] { EnterCommandMode(); });
  }
}

void SimulatedModem::EndStage(std::uint8_t status) {
  current().result = status;
  SendStatus(status);
  BackToListening();
}

void SimulatedModem::ArmInterGap() { ArmInterGapAt(clock_.Now() + options_.timings.inter_gap_timeout); }

void SimulatedModem::ArmInterGapAt(Nanoseconds due) {
  Cancel(inter_gap_event_);
  inter_gap_due_ = due;
  inter_gap_event_ = Schedule(due - clock_.Now(), [this] {
    inter_gap_event_ = 0;
    EndStage(ModemStatusInterGapTimeout);
  });
}

void SimulatedModem::NoteOwnStall(Nanoseconds stall) {
  longest_own_stall_ = std::max(longest_own_stall_, stall);
  if (!stages_.empty() && !current().result) {
    current().longest_own_stall = std::max(current().longest_own_stall, stall);
  }
}

void SimulatedModem::ExcuseOwnStall(Nanoseconds stall) {
  if (stall == 0) return;
  NoteOwnStall(stall);
  // The stream's silence is judged on the modem's clock, which stood still
  // while its host did not run it: the bytes that came meanwhile are placed
  // as late as they may have come, and a gap across that time would be the
  // modem's own, not the PC's.
  if (inter_gap_event_ != 0) ArmInterGapAt(inter_gap_due_ + stall);
}

void SimulatedModem::UpdateFlowControl() {
  const bool hold = committing_ || buffer_above_high_water_;
  if (hold && !xoff_sent_) {
    Send(line::kXoff, adopted_rate_);
    xoff_sent_ = true;
    ++current().xoffs;
    // A pause of the modem's own making is no gap in the stream.
    Cancel(inter_gap_event_);
  } else if (!hold && xoff_sent_) {
    Send(line::kXon, adopted_rate_);
    xoff_sent_ = false;
    if (state_ == ModemState::kReceiving) ArmInterGap();
  }
}

// ---- command mode ---------------------------------------------------------------

void SimulatedModem::EnterCommandMode() {
  state_ = ModemState::kCommandMode;
  receiver_rate_ = adopted_rate_;
  entry_matched_ = 0;
  held_command_bytes_.clear();
  commands_.Reset();
}

void SimulatedModem::TakeCommandByte(std::uint8_t value, std::uint32_t rate,
                                     std::uint8_t seen) {
  // The entry sequence, at any rate, sends the modem back to its loader, so
  // that a bench can flash it again and again. Its bytes are never echoed:
  // a downloader waiting for the ready answer would read them.
  if (MatchEntry(value, rate)) {
    held_command_bytes_.clear();
    OpenSession(rate);
    return;
  }
  if (entry_matched_ > 0 && held_command_bytes_.size() + 1 == entry_matched_) {
    held_command_bytes_.push_back(seen);
    return;
  }
  // Not the sequence after all (or this byte begins it anew): what was held
  // goes to the interpreter as it was read.
  std::vector<std::uint8_t> taken;
  taken.swap(held_command_bytes_);
  if (entry_matched_ > 0) {
    held_command_bytes_.push_back(seen);
  } else {
    taken.push_back(seen);
  }
  for (std::uint8_t byte : taken) {
    const std::string reply = commands_.Take(byte);
    if (options_.fault == ModemFault::kConfigSilent) continue;
    for (char c : reply) Send(static_cast<std::uint8_t>(c), adopted_rate_);
  }
}

}  // namespace tkw::modem
