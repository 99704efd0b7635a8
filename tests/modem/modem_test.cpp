#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "far_end.h"
#include "payload/payload.h"
#include "support/payload_bytes.h"
#include "images.h"
#include "stage_script.h"

namespace tkw::test {
namespace {

using modem::ModemState;

bool IsReadyAnswer(std::uint8_t value) {
  return std::count(ReadyAnswers, ReadyAnswers + ReadyAnswerCount, value) > 0;
}

// When the modem took its last byte from the PC.
Nanoseconds LastReceivedAt(const modem::SimulatedModem& m) {
  for (auto it = m.log().rbegin(); it != m.log().rend(); ++it) {
    if (it->direction == modem::LoggedByte::Direction::kToModem) return it->time;
  }
  return 0;
}

std::vector<std::uint8_t> Values(const std::vector<Heard>& heard) {
  std::vector<std::uint8_t> values;
  for (const Heard& h : heard) values.push_back(h.value);
  return values;
}

void ExpectFlashHolds(const modem::SimulatedModem& m, const std::vector<Section>& sections) {
  for (const Section& s : sections) {
    for (std::size_t i = 0; i < s.data.size(); ++i) {
      ASSERT_EQ(m.flash().Read(FlashAddress(s, i)), s.data[i])
          << "flash at " << std::hex << FlashAddress(s, i);
    }
  }
}

class ModemTest : public ::testing::Test {
 protected:
  // The loader stage's opening up to and including the second erase status.
  void OpenStage(std::uint8_t stage, const std::uint8_t* confirm) {
    StageScript script(far_);
    ASSERT_EQ(script.Opening(stage, confirm), ModemStatusErased);
  }

  TestImages images_ = MakeTestImages();
  FarEnd far_;
};

TEST_F(ModemTest, LoaderStageOpeningByteForByteWithItsTiming) {
  far_.Send(EntrySequence);
  far_.Drain();
  const Nanoseconds entry_end = LastReceivedAt(far_.modem());
  const auto ready = far_.Next(kSecond);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->value, ReadyAnswers[0]);
  EXPECT_FALSE(ready->framing_error);
  EXPECT_EQ(ready->time, entry_end + 2 * emu::kMillisecond + CharTime(kUserRate));
  EXPECT_EQ(far_.modem().adopted_rate(), kUserRate);
  EXPECT_EQ(far_.modem().receiver_rate(), modem::line::kProbeRate);

  // The probe at 19,200; the echo at 9,600, three ticks on.
  far_.SetRate(modem::line::kProbeRate);
  far_.Put(ProbeByte);
  far_.SetRate(modem::line::kEchoRate);
  const Nanoseconds probe_end = LastReceivedAt(far_.modem());
  const auto echo = far_.Next(kSecond);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->value, ProbeByte);
  EXPECT_FALSE(echo->framing_error);
  EXPECT_EQ(echo->time, probe_end + 165 * emu::kMillisecond + CharTime(modem::line::kEchoRate));
  EXPECT_GT(echo->time - probe_end, 2 * kTick) << "must come after the 2-tick discard";
  EXPECT_LT(echo->time - probe_end, 4 * kTick);

  // Four identification bytes at the user's rate, right behind one another.
  far_.SetRate(kUserRate);
  std::vector<Heard> ident;
  for (int i = 0; i < 4; ++i) {
    auto heard = far_.Next(kSecond);
    ASSERT_TRUE(heard);
    ident.push_back(*heard);
  }
  EXPECT_EQ(Values(ident), (std::vector<std::uint8_t>{modem::line::kIdentBoardRevision, 13,
                                                      0, modem::line::kIdentLoaderRevision}));
  EXPECT_EQ(ident[0].time, echo->time + 5 * emu::kMillisecond + CharTime(kUserRate));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(ident[i].time, ident[i - 1].time + CharTime(kUserRate));

  // The selection: 21 at once, 22 when the erase is done.
  far_.Put(LoaderStageByte);
  far_.Send(LoaderConfirm);
  far_.Drain();
  const Nanoseconds selection_end = LastReceivedAt(far_.modem());
  const auto erasing = far_.Next(kSecond);
  ASSERT_TRUE(erasing);
  EXPECT_EQ(erasing->value, ModemStatusErasing);
  EXPECT_EQ(erasing->time, selection_end + CharTime(kUserRate));
  const auto erased = far_.Next(5 * kSecond);
  ASSERT_TRUE(erased);
  EXPECT_EQ(erased->value, ModemStatusErased);
  EXPECT_EQ(erased->time, selection_end + 1'500 * emu::kMillisecond + CharTime(kUserRate));
  EXPECT_EQ(far_.modem().state(), ModemState::kReceiving);
  ASSERT_EQ(far_.modem().stages().size(), 1u);
  EXPECT_EQ(far_.modem().stages()[0].stage, LoaderStageByte);
  EXPECT_EQ(far_.modem().stages()[0].erase_status, ModemStatusErased);
}

TEST_F(ModemTest, WholeDownloadProgramsBothImagesAndBootsIntoCommandMode) {
  StageScript script(far_);
  const SessionOutcome outcome = script.Run(images_.loader, images_.code);
  EXPECT_EQ(outcome.status, ModemStatusSuccess);
  EXPECT_EQ(outcome.reply, std::string("ATI\r\r\n") + kTestCodeId + "\r\n\r\nOK\r\n");

  const modem::SimulatedModem& m = far_.modem();
  EXPECT_EQ(m.state(), ModemState::kCommandMode);
  EXPECT_EQ(m.sessions(), 2u);
  EXPECT_EQ(m.loader_restarts(), 1u);
  ASSERT_EQ(m.stages().size(), 2u);
  EXPECT_EQ(m.stages()[0].stage, LoaderStageByte);
  EXPECT_EQ(m.stages()[0].result, ModemStatusSuccess);
  EXPECT_EQ(m.stages()[0].records, 1u + 25 + 2);
  EXPECT_EQ(m.stages()[1].stage, CodeStageByte);
  EXPECT_EQ(m.stages()[1].result, ModemStatusSuccess);
  EXPECT_EQ(m.stages()[1].records, 2u + 125 + 38 + 2);
  EXPECT_EQ(m.stages()[1].data_bytes, 2600u);
  ExpectFlashHolds(m, images_.loader_sections);
  ExpectFlashHolds(m, images_.code_sections);
  EXPECT_EQ(m.overrun_bytes(), 0u);

  // The second session answered with the next ready answer.
  std::vector<std::uint8_t> readies;
  for (const auto& entry : m.log()) {
    if (entry.direction == modem::LoggedByte::Direction::kFromModem && IsReadyAnswer(entry.value)) {
      readies.push_back(entry.value);
    }
  }
  EXPECT_EQ(readies, (std::vector<std::uint8_t>{ReadyAnswers[0], ReadyAnswers[1]}));
}

TEST_F(ModemTest, ShippedImagesEndToEnd) {
  const auto loader = ReadHexFile(std::string(TKW_SOURCE_DIR) + "/payload/loader.hex");
  const auto code = ReadHexFile(std::string(TKW_SOURCE_DIR) + "/payload/code.hex");
  // The files are the program's own images, record for record.
  ASSERT_EQ(std::string(loader.begin(), loader.end()), ImageBytes(LoaderImageBlocks));
  ASSERT_EQ(std::string(code.begin(), code.end()), ImageBytes(CodeImageChunks));
  StageScript script(far_);
  const SessionOutcome outcome = script.Run(loader, code);
  EXPECT_EQ(outcome.status, ModemStatusSuccess);
  EXPECT_EQ(outcome.reply,
            std::string("ATI\r\r\n") + firmware::kShippedCodeId + "\r\n\r\nOK\r\n");

  // Every data record's bytes are in flash where the record put them.
  std::vector<std::size_t> records_sent;
  for (const auto* image : {&loader, &code}) {
    std::uint32_t base = 0;
    records_sent.push_back(0);
    for (std::size_t at = 0; at < image->size(); ++records_sent.back()) {
      const std::uint8_t n = (*image)[at];
      const std::uint16_t offset = static_cast<std::uint16_t>(((*image)[at + 1] << 8) | (*image)[at + 2]);
      const std::uint8_t type = (*image)[at + 3];
      const std::uint8_t* data = image->data() + at + 4;
      if (type == modem::record::kExtendedSegmentAddress) base = ((data[0] << 8) | data[1]) * 16u;
      if (type == modem::record::kData) {
        for (std::uint8_t i = 0; i < n; ++i) {
          ASSERT_EQ(far_.modem().flash().Read(base + offset + i), data[i]);
        }
      }
      at += 5u + n;
    }
  }
  const auto& stages = far_.modem().stages();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].records, records_sent[0]);
  EXPECT_EQ(stages[1].records, records_sent[1]);
  EXPECT_GT(records_sent[1], records_sent[0]);
  // Code spans flash segments 1 to 4: three commits on the way, one at the end.
  EXPECT_EQ(stages[1].segment_commits, 4u);
}

// Each rate the downloader can use is adopted, and the whole opening but the
// probe and its echo runs at it.
class RateTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RateTest, AdoptsTheRateOfTheEntrySequence) {
  FarEnd far;
  far.SetRate(GetParam());
  far.Send(EntrySequence);
  const auto ready = far.Next(kSecond);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(IsReadyAnswer(ready->value));
  EXPECT_FALSE(ready->framing_error);
  EXPECT_EQ(far.modem().adopted_rate(), GetParam());
  far.SetRate(modem::line::kProbeRate);
  far.Put(ProbeByte);
  far.SetRate(modem::line::kEchoRate);
  ASSERT_TRUE(far.Next(kSecond));
  far.SetRate(GetParam());
  for (int i = 0; i < 4; ++i) {
    const auto ident = far.Next(kSecond);
    ASSERT_TRUE(ident);
    EXPECT_FALSE(ident->framing_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, RateTest,
                         ::testing::Values(9'600u, 19'200u, 38'400u, 57'600u, 115'200u));

TEST_F(ModemTest, EntrySequenceMustBeWholeAndAtOneKnownRate) {
  std::vector<std::uint8_t> broken(EntrySequence, EntrySequence + EntrySequenceLength);
  broken.erase(broken.begin() + 4);
  far_.Send(broken);
  EXPECT_FALSE(far_.Next(kSecond)) << "a sequence with a byte missing";

  // Half at one rate, half at another.
  far_.SetRate(38'400);
  far_.Send(std::vector<std::uint8_t>(EntrySequence, EntrySequence + 5));
  far_.SetRate(kUserRate);
  far_.Send(std::vector<std::uint8_t>(EntrySequence + 5, EntrySequence + EntrySequenceLength));
  EXPECT_FALSE(far_.Next(kSecond)) << "a sequence split over two rates";

  // 28,800 bit/s is no rate the downloader offers.
  far_.SetRate(28'800);
  far_.Send(EntrySequence);
  EXPECT_FALSE(far_.Next(kSecond)) << "a sequence at 28,800";
  EXPECT_EQ(far_.modem().sessions(), 0u);

  // Junk and a false start before a whole sequence do not matter.
  far_.SetRate(kUserRate);
  far_.Send(std::vector<std::uint8_t>{0x00, 0x41, EntrySequence[0], EntrySequence[1], 0x42});
  far_.Send(EntrySequence);
  const auto ready = far_.Next(kSecond);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(IsReadyAnswer(ready->value));
}

TEST_F(ModemTest, BytesAtAnotherRateAreGarbled) {
  far_.Send(EntrySequence);
  ASSERT_TRUE(far_.Next(kSecond));
  // The probe at the user's rate instead of 19,200: the modem reads
  // something else, with a framing error, and gives no echo.
  far_.Put(ProbeByte);
  far_.Drain();
  const modem::LoggedByte& probe = far_.modem().log().back();
  EXPECT_EQ(probe.value, ProbeByte);
  EXPECT_TRUE(probe.garbled);
  EXPECT_EQ(probe.seen, emu::GarbleByte(ProbeByte, kUserRate, modem::line::kProbeRate));
  EXPECT_NE(probe.seen, ProbeByte);
  EXPECT_FALSE(far_.Next(kSecond));
  EXPECT_EQ(far_.modem().state(), ModemState::kListening);

  // The echo read at the user's rate instead of 9,600.
  far_.Send(EntrySequence);
  ASSERT_TRUE(far_.Next(kSecond));
  far_.SetRate(modem::line::kProbeRate);
  far_.Put(ProbeByte);
  far_.SetRate(kUserRate);
  const auto echo = far_.Next(kSecond);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->framing_error);
  EXPECT_NE(echo->value, ProbeByte);
}

TEST_F(ModemTest, StaysInAHandshakeStepNoLongerThanItsLimit) {
  far_.Send(EntrySequence);
  ASSERT_TRUE(far_.Next(kSecond));
  far_.Run(9 * kSecond);
  EXPECT_EQ(far_.modem().state(), ModemState::kAwaitProbe);
  far_.Run(2 * kSecond);
  EXPECT_EQ(far_.modem().state(), ModemState::kListening);
}

struct SelectionCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool refusal;  // the refusal byte rather than a bad selection
};

class SelectionTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectionTest, RefusedOrBadSelectionSendsTheModemBackToListening) {
  FarEnd far;
  far.Send(EntrySequence);
  ASSERT_TRUE(far.Next(kSecond));
  far.SetRate(modem::line::kProbeRate);
  far.Put(ProbeByte);
  far.SetRate(modem::line::kEchoRate);
  ASSERT_TRUE(far.Next(kSecond));
  far.SetRate(kUserRate);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(far.Next(kSecond));

  far.Send(GetParam().bytes);
  EXPECT_FALSE(far.Next(3 * kSecond)) << "no status after a refused selection";
  EXPECT_EQ(far.modem().state(), ModemState::kListening);
  EXPECT_TRUE(far.modem().stages().empty());
  EXPECT_EQ(far.modem().refusals(), GetParam().refusal ? 1u : 0u);
  EXPECT_EQ(far.modem().rejected_selections(), GetParam().refusal ? 0u : 1u);

  // It answers the next entry sequence.
  far.Send(EntrySequence);
  const auto ready = far.Next(kSecond);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(IsReadyAnswer(ready->value));
}

INSTANTIATE_TEST_SUITE_P(
    Selections, SelectionTest,
    ::testing::Values(
        SelectionCase{"Refusal", {RefusalByte}, true},
        SelectionCase{"LoaderWithCodeConfirm", {LoaderStageByte, CodeConfirm[0], CodeConfirm[1]}, false},
        SelectionCase{"CodeWithLoaderConfirm", {CodeStageByte, LoaderConfirm[0], LoaderConfirm[1]}, false},
        SelectionCase{"ConfirmHalfRight", {LoaderStageByte, LoaderConfirm[0], 0x00}, false},
        SelectionCase{"UnknownStage", {3}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ModemTest, BadRecordChecksumIsReportedAtOnce) {
  std::vector<std::uint8_t> image = images_.loader;
  // The tenth record: an address record and eight data records of 21 bytes
  // come before it.
  const std::size_t tenth_end = 7 + 8 * 21 + 21;
  image[tenth_end - 1] ^= 0x01;
  OpenStage(LoaderStageByte, LoaderConfirm);
  const std::size_t log_before = far_.modem().log().size();
  const StreamResult sent = far_.Stream(image);
  ASSERT_TRUE(sent.interrupted_by);
  EXPECT_EQ(sent.interrupted_by->value, ModemStatusBadLineChecksum);
  const auto& log = far_.modem().log();
  const auto bad = std::find_if(log.begin(), log.end(), [](const modem::LoggedByte& b) {
    return b.direction == modem::LoggedByte::Direction::kFromModem &&
           b.value == ModemStatusBadLineChecksum;
  });
  ASSERT_NE(bad, log.end());
  // Reported as soon as the record has left the receive buffer.
  std::size_t received = 0;
  Nanoseconds last_byte_of_record = 0;
  for (auto it = log.begin() + static_cast<std::ptrdiff_t>(log_before); it != bad; ++it) {
    if (it->direction == modem::LoggedByte::Direction::kToModem && ++received == tenth_end) {
      last_byte_of_record = it->time;
    }
  }
  EXPECT_GT(last_byte_of_record, 0u);
  EXPECT_LT(bad->time - last_byte_of_record, emu::kMillisecond);
  EXPECT_EQ(far_.modem().stages()[0].records, 10u);
  EXPECT_EQ(far_.modem().stages()[0].result, ModemStatusBadLineChecksum);
  EXPECT_EQ(far_.modem().state(), ModemState::kListening);
}

TEST_F(ModemTest, RecordOfAnUnknownTypeIsRefusedLikeABadOne) {
  std::vector<std::uint8_t> image = Record(modem::record::kExtendedSegmentAddress, 0, {0xF8, 0x00});
  const auto linear = Record(0x04, 0, {0x00, 0x0F});
  image.insert(image.end(), linear.begin(), linear.end());
  OpenStage(LoaderStageByte, LoaderConfirm);
  const StreamResult sent = far_.Stream(image);
  const auto status = sent.interrupted_by ? sent.interrupted_by : far_.Next(kSecond);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value, ModemStatusBadLineChecksum);
}

TEST_F(ModemTest, HoldsTheSenderWhileItCommitsEachSegment) {
  OpenStage(CodeStageByte, CodeConfirm);
  const std::size_t heard_before = far_.heard().size();
  const StreamResult sent = far_.Stream(images_.code);
  ASSERT_FALSE(sent.interrupted_by);
  ASSERT_FALSE(sent.stalled);
  const auto verdict = far_.Next(kVerdictLimit);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->value, ModemStatusSuccess);

  // One XOFF/XON pair per commit: one where the image moves to the next
  // segment, one for the last segment after the end-of-file record.
  std::vector<Heard> flow;
  for (std::size_t i = heard_before; i < far_.heard().size(); ++i) {
    const Heard& h = far_.heard()[i];
    if (h.value == modem::line::kXoff || h.value == modem::line::kXon) flow.push_back(h);
  }
  ASSERT_EQ(flow.size(), 4u);
  for (std::size_t i = 0; i < flow.size(); i += 2) {
    EXPECT_EQ(flow[i].value, modem::line::kXoff);
    EXPECT_EQ(flow[i + 1].value, modem::line::kXon);
    EXPECT_EQ(flow[i + 1].time - flow[i].time, 50 * emu::kMillisecond);
  }
  EXPECT_EQ(far_.modem().stages()[0].segment_commits, 2u);
  EXPECT_EQ(far_.modem().stages()[0].xoffs, 2u);
  // The sender stopped within a character or two of the XOFF.
  EXPECT_LE(far_.modem().peak_buffer_fill(), 4u);
  // The verdict follows the last commit's XON after the read-back.
  EXPECT_EQ(verdict->time, flow[3].time + 100 * emu::kMillisecond);
  ExpectFlashHolds(far_.modem(), images_.code_sections);
}

// A buffer that drains slower than the line fills it: XOFF once it is more
// than three quarters full, XON once it is down to a quarter.
TEST(ModemFlowTest, HoldsTheSenderWhenItsBufferFills) {
  modem::ModemOptions options = FarEnd::Logged();
  options.timings.drain_time_per_byte = 200 * emu::kMicrosecond;
  FarEnd far(options);
  StageScript script(far, 115'200);
  ASSERT_EQ(script.Opening(CodeStageByte, CodeConfirm), ModemStatusErased);
  const TestImages images = MakeTestImages();
  EXPECT_EQ(script.Transmit(images.code), ModemStatusSuccess);
  const auto& stage = far.modem().stages()[0];
  EXPECT_GT(stage.xoffs, stage.segment_commits) << "XOFFs of a full buffer besides the commits'";
  EXPECT_GT(far.modem().peak_buffer_fill(), modem::kReceiveHighWater);
  EXPECT_LE(far.modem().peak_buffer_fill(), modem::kReceiveHighWater + 4);
  EXPECT_EQ(far.modem().overrun_bytes(), 0u);

  // Every XOFF for a full buffer comes as the fill passes three quarters,
  // and its XON once the fill is down to a quarter.
  std::size_t full_buffer_xoffs = 0;
  bool after_full_buffer_xoff = false;
  for (const auto& b : far.modem().log()) {
    if (b.direction != modem::LoggedByte::Direction::kFromModem) continue;
    if (b.value == modem::line::kXoff && b.buffer_fill == modem::kReceiveHighWater + 1) {
      ++full_buffer_xoffs;
      after_full_buffer_xoff = true;
    } else if (b.value == modem::line::kXon && after_full_buffer_xoff) {
      EXPECT_EQ(b.buffer_fill, modem::kReceiveLowWater);
      after_full_buffer_xoff = false;
    }
  }
  EXPECT_GE(full_buffer_xoffs, 1u);
}

TEST(ModemFlowTest, SenderThatIgnoresXoffOverrunsTheBuffer) {
  modem::ModemOptions options;
  options.timings.drain_time_per_byte = 200 * emu::kMicrosecond;
  FarEnd far(options);
  StageScript script(far, 115'200);
  ASSERT_EQ(script.Opening(CodeStageByte, CodeConfirm), ModemStatusErased);
  const TestImages images = MakeTestImages();
  const StreamResult sent = far.Stream(images.code, 180 * kTick, true, /*ignore_xoff=*/true);
  ASSERT_TRUE(sent.interrupted_by);
  EXPECT_EQ(sent.interrupted_by->value, ModemStatusBadLineChecksum);
  EXPECT_GT(far.modem().overrun_bytes(), 0u);
  EXPECT_EQ(far.modem().peak_buffer_fill(), modem::kReceiveBufferBytes);
}

// Bytes behind the end-of-file record may still fill the buffer past three
// quarters; once the image is complete the sender must be let go all the
// same, or it would stay paused into the next stage.
TEST(ModemFlowTest, LetsTheSenderGoAtTheEndOfTheImage) {
  modem::ModemOptions options;
  options.timings.drain_time_per_byte = 400 * emu::kMicrosecond;
  FarEnd far(options);
  StageScript script(far, 115'200);
  ASSERT_EQ(script.Opening(LoaderStageByte, LoaderConfirm), ModemStatusErased);
  std::vector<std::uint8_t> image = MakeTestImages().loader;
  image.insert(image.end(), 1'000, 0x00);
  const StreamResult sent = far.Stream(image, 180 * kTick, /*stop_on_byte=*/false);
  EXPECT_FALSE(sent.stalled);
  EXPECT_FALSE(far.paused());
  EXPECT_FALSE(far.modem().holding_sender());
  const auto verdict = far.Next(kVerdictLimit);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->value, ModemStatusSuccess);
}

TEST_F(ModemTest, InterGapTimeoutWhenTheStreamStops) {
  OpenStage(LoaderStageByte, LoaderConfirm);
  const std::vector<std::uint8_t> half(images_.loader.begin(),
                                       images_.loader.begin() + images_.loader.size() / 2);
  ASSERT_FALSE(far_.Stream(half).interrupted_by);
  far_.Drain();
  const Nanoseconds last = LastReceivedAt(far_.modem());
  const auto status = far_.Next(5 * kSecond);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value, ModemStatusInterGapTimeout);
  EXPECT_EQ(status->time, last + 2 * kSecond + CharTime(kUserRate));
  EXPECT_EQ(far_.modem().state(), ModemState::kListening);
}

TEST_F(ModemTest, InterGapTimeoutWhenNoImageFollowsTheErase) {
  OpenStage(LoaderStageByte, LoaderConfirm);
  const auto status = far_.Next(5 * kSecond);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value, ModemStatusInterGapTimeout);
}

TEST_F(ModemTest, VerdictOnACorruptedImage) {
  // A changed data byte in a record whose checksum is made good again: only
  // the image's own check can tell.
  std::vector<Section> sections = images_.code_sections;
  sections[1].data[100] ^= 0x40;
  const std::vector<std::uint8_t> image = BuildImage(sections, kCodeParagraph);
  OpenStage(CodeStageByte, CodeConfirm);
  EXPECT_EQ(StageScript(far_).Transmit(image), ModemStatusBadCrc);
  EXPECT_EQ(far_.modem().stages()[0].result, ModemStatusBadCrc);
  EXPECT_EQ(far_.modem().state(), ModemState::kListening);
}

TEST_F(ModemTest, RewritingUnerasedFlashIsAWriteError) {
  // The code stage erases everything but the boot block, so a "code" image
  // aimed at the boot block lands on the loader just written there.
  StageScript script(far_);
  ASSERT_EQ(script.Opening(LoaderStageByte, LoaderConfirm), ModemStatusErased);
  ASSERT_EQ(script.Transmit(images_.loader), ModemStatusSuccess);
  far_.Run(kResetWait);
  std::vector<Section> over_loader = {{kLoaderParagraph, Pattern(64, 0x00)}};
  Seal(over_loader);
  ASSERT_EQ(script.Opening(CodeStageByte, CodeConfirm), ModemStatusErased);
  EXPECT_EQ(script.Transmit(BuildImage(over_loader, kLoaderParagraph)), ModemStatusWriteError);
}

TEST_F(ModemTest, RestartsIntoTheNewLoader) {
  OpenStage(LoaderStageByte, LoaderConfirm);
  ASSERT_EQ(StageScript(far_).Transmit(images_.loader), ModemStatusSuccess);
  EXPECT_EQ(far_.modem().state(), ModemState::kRestarting);
  // Still restarting: the entry sequence goes unheard.
  far_.Send(EntrySequence);
  EXPECT_FALSE(far_.Next(100 * emu::kMillisecond));
  far_.Run(300 * emu::kMillisecond);
  EXPECT_EQ(far_.modem().state(), ModemState::kListening);
  EXPECT_EQ(far_.modem().loader_restarts(), 1u);
  far_.Send(EntrySequence);
  const auto ready = far_.Next(kSecond);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->value, ReadyAnswers[1]);
}

TEST_F(ModemTest, RebootsIntoCommandModeAfterTheCode) {
  OpenStage(CodeStageByte, CodeConfirm);
  ASSERT_EQ(StageScript(far_).Transmit(images_.code), ModemStatusSuccess);
  EXPECT_EQ(far_.modem().state(), ModemState::kRebooting);
  far_.Run(2 * kSecond);
  far_.Send(std::string("AT\r"));
  EXPECT_EQ(far_.CollectText(500 * emu::kMillisecond), "") << "still booting";
  far_.Run(kSecond);
  EXPECT_EQ(far_.modem().state(), ModemState::kCommandMode);
  far_.Send(std::string("AT\r"));
  EXPECT_EQ(far_.CollectText(100 * emu::kMillisecond), "AT\r\r\nOK\r\n");
  far_.Send(std::string("ATI1\r"));
  EXPECT_EQ(far_.CollectText(100 * emu::kMillisecond),
            std::string("ATI1\r\r\n") + kTestCodeDate + "\r\n\r\nOK\r\n");
  // Command mode runs at the rate of the code stage; another rate garbles.
  far_.SetRate(19'200);
  far_.Send(std::string("AT\r"));
  const std::string garbled = far_.CollectText(100 * emu::kMillisecond);
  EXPECT_EQ(garbled.find("OK"), std::string::npos);
}

}  // namespace
}  // namespace tkw::test

namespace tkw::test {
namespace {

// So that a bench can flash the same modem again and again: command mode
// answers its commands, and goes back to the loader on the entry sequence
// at any rate, without echoing it (a downloader waiting for the ready answer
// would read the echo).
TEST_F(ModemTest, CommandModeGoesBackToTheLoaderOnTheEntrySequence) {
  OpenStage(CodeStageByte, CodeConfirm);
  ASSERT_EQ(StageScript(far_).Transmit(images_.code), ModemStatusSuccess);
  far_.Run(4 * kSecond);
  ASSERT_EQ(far_.modem().state(), ModemState::kCommandMode);
  // A line that begins like the sequence and then is not it is the
  // interpreter's, every byte of it.
  far_.Send(std::vector<std::uint8_t>{EntrySequence[0], EntrySequence[1], 'A', 'T', '\r'});
  const std::string reply = far_.CollectText(100 * emu::kMillisecond);
  const std::string echoed = {static_cast<char>(EntrySequence[0]),
                              static_cast<char>(EntrySequence[1]), 'A', 'T'};
  EXPECT_EQ(reply.substr(0, 4), echoed);
  EXPECT_NE(reply.find("ERROR"), std::string::npos) << "the line does not begin with AT";
  EXPECT_EQ(far_.modem().state(), ModemState::kCommandMode);

  for (const std::uint32_t rate : {57'600u, 19'200u}) {
    SCOPED_TRACE(rate);
    const std::size_t sessions = far_.modem().sessions();
    ASSERT_EQ(StageScript(far_, rate).Opening(CodeStageByte, CodeConfirm), ModemStatusErased);
    EXPECT_EQ(far_.modem().sessions(), sessions + 1);
    EXPECT_EQ(far_.modem().adopted_rate(), rate);
    ASSERT_EQ(StageScript(far_, rate).Transmit(images_.code), ModemStatusSuccess);
    far_.Run(4 * kSecond);
    ASSERT_EQ(far_.modem().state(), ModemState::kCommandMode);
  }
  far_.Forget();
  far_.Send(EntrySequence);
  const auto first = far_.Next(kSecond);
  ASSERT_TRUE(first);
  EXPECT_TRUE(IsReadyAnswer(first->value)) << "nothing is echoed before the ready answer";
}

// A modem that serves session after session keeps no per-byte log; each
// stage's report carries what the session's report needs.
TEST(ModemMemoryTest, WithoutTheLogEachStageStillReportsItsBuffer) {
  modem::ModemOptions options;
  options.keep_log = false;
  FarEnd far(options);
  StageScript script(far, 115'200);
  ASSERT_EQ(script.Opening(CodeStageByte, CodeConfirm), ModemStatusErased);
  ASSERT_EQ(script.Transmit(MakeTestImages().code), ModemStatusSuccess);
  EXPECT_TRUE(far.modem().log().empty());
  const modem::StageReport& stage = far.modem().stages().back();
  EXPECT_EQ(stage.peak_buffer_fill, far.modem().peak_buffer_fill());
  EXPECT_GT(stage.peak_buffer_fill, 0u);
  EXPECT_EQ(stage.overrun_bytes, 0u);
  EXPECT_EQ(stage.late_xoff_bytes, 0u);
}

// Session after session, the stage reports stay as many as the latest
// sessions' reports need: a long bench run keeps its memory flat.
TEST(ModemMemoryTest, KeepsOnlyTheLatestStageReports) {
  modem::ModemOptions options;
  options.keep_log = false;
  FarEnd far(options);
  const auto code = MakeTestImages().code;
  constexpr std::size_t kSessions = modem::SimulatedModem::kKeptStageReports + 3;
  for (std::size_t session = 1; session <= kSessions; ++session) {
    SCOPED_TRACE(session);
    StageScript script(far, 115'200);
    ASSERT_EQ(script.Opening(CodeStageByte, CodeConfirm), ModemStatusErased);
    ASSERT_EQ(script.Transmit(code), ModemStatusSuccess);
    far.Run(4 * kSecond);
    ASSERT_EQ(far.modem().state(), ModemState::kCommandMode);
    const auto& stages = far.modem().stages();
    EXPECT_EQ(stages.size(), std::min(session, modem::SimulatedModem::kKeptStageReports));
    EXPECT_EQ(stages.size() + far.modem().stages_dropped(), session);
    EXPECT_EQ(stages.back().result, ModemStatusSuccess);
    EXPECT_EQ(stages.back().data_bytes, 2600u);
  }
}

}  // namespace
}  // namespace tkw::test
