// Sending an image: flow control, the modem's bytes while sending, the
// verdict, the progress bar and the reset pause.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/settings.h"
#include "control/status.h"
#include "payload/payload.h"
#include "support/payload_bytes.h"
#include "protocol/transmit.h"
#include "protocol_fixture.h"

namespace tkw::test {
namespace {

constexpr std::uint8_t kXonByte = 0x11;
constexpr std::uint8_t kXoffByte = 0x13;

std::size_t ImageSize(const PayloadImage& image) {
  std::size_t size = 0;
  for (std::uint16_t i = 0; i < image.BlockCount; ++i) size += image.Blocks[i].Count;
  return size;
}


class TransmitTest : public ProtocolTest {
 protected:
  // Counts the image bytes; after the last one, the verdict (if any).
  void TakeImage(std::size_t size, std::optional<std::uint8_t> verdict,
                 emu::Nanoseconds verdict_delay = 50 * emu::kMillisecond) {
    peer().OnReceive([this, size, verdict, verdict_delay](emu::LineByte) {
      if (++taken_ == size && verdict) peer().SendAfter(verdict_delay, *verdict, kUserRate);
    });
  }
  std::size_t taken_ = 0;
};

TEST_F(TransmitTest, TheLoaderGoesOutByteForByteAndTheVerdictDecides) {
  TakeImage(ImageSize(LoaderImageBlocks), 20);
  EXPECT_EQ(TransmitLoader(), 1u);
  EXPECT_EQ(CurrentStatus, kStatusSuccess);
  EXPECT_EQ(peer().HeardBytes(), ImageBytes(LoaderImageBlocks));
  EXPECT_EQ(Output(), "  Transmitting Loader...\r\n  Modem Calculating CRC...\r\n");
  EXPECT_EQ(pc().console().cursor_start() & 0x20, 0x20) << "cursor hidden";
}

TEST_F(TransmitTest, AVerdictOtherThanSuccessBecomesTheStatus) {
  TakeImage(ImageSize(LoaderImageBlocks), 25);
  EXPECT_EQ(TransmitLoader(), 0u);
  EXPECT_EQ(CurrentStatus, kStatusBadCrc);
}

TEST_F(TransmitTest, NoVerdictWithin108TicksIsNotResponding) {
  TakeImage(ImageSize(LoaderImageBlocks), std::nullopt);
  std::uint64_t last_byte_tick = 0;
  peer().OnReceive([&](emu::LineByte) {
    if (++taken_ == ImageSize(LoaderImageBlocks)) last_byte_tick = Ticks();
  });
  EXPECT_EQ(TransmitLoader(), 0u);
  EXPECT_EQ(CurrentStatus, kStatusModemNotResponding);
  EXPECT_GE(Ticks() - last_byte_tick, 107u);
  EXPECT_LE(Ticks() - last_byte_tick, 109u);
}

TEST_F(TransmitTest, AVerdictJustAsTheLimitEndsIsNotTrusted) {
  peer().OnReceive([this](emu::LineByte) {
    if (++taken_ != ImageSize(LoaderImageBlocks)) return;
    // The verdict wait starts right after the last byte was queued, which is
    // within a byte time of this one arriving: its limit ends at the 108th
    // tick from here or the one after. Arriving with the first of the two
    // finds the countdown at 1 or 0; arriving with the second, at 0.
    const std::uint64_t last_tick = Ticks() + 109;
    pc().machine().clock().ScheduleAt(emu::timer::TickTime(last_tick), [this] {
      pc().line(2).ArriveNow({20, kUserRate});
    });
  });
  EXPECT_EQ(TransmitLoader(), 0u);
  EXPECT_EQ(CurrentStatus, kStatusModemNotResponding);
}

struct ModemByteCase {
  const char* name;
  std::uint8_t byte;
  StatusCode status;
};

// A byte from the modem while the image goes out ends the sending. Inside a
// drain wait too, only the modem's error reports keep their value: a 0 must
// not pass for "all sent" nor a 20 for the success verdict.
class ByteDuringDrainWait : public TransmitTest,
                            public ::testing::WithParamInterface<ModemByteCase> {};

TEST_P(ByteDuringDrainWait, EndsTheSendingWithItsStatus) {
  const ModemByteCase& c = GetParam();
  peer().OnReceive([this, c](emu::LineByte) {
    if (++taken_ == 100) {
      // Hold the sender so that it waits for its queue to drain, then speak.
      peer().Send(kXoffByte, kUserRate);
      peer().SendAfter(100 * emu::kMillisecond, c.byte, kUserRate);
    }
  });
  Settings.Verbose = 0;
  EXPECT_EQ(TransmitCode(), 0u);
  EXPECT_EQ(CurrentStatus, c.status);
  EXPECT_LT(taken_, 120u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteDuringDrainWait,
    ::testing::Values(ModemByteCase{"zero", 0x00, kStatusUnexpectedByte},
                      ModemByteCase{"success", 20, kStatusUnexpectedByte},
                      ModemByteCase{"badLineChecksum", 24, kStatusBadLineChecksum},
                      ModemByteCase{"badCrc", 25, kStatusBadCrc},
                      ModemByteCase{"voltage", 29, kStatusBadVoltage},
                      ModemByteCase{"thirty", 30, kStatusUnexpectedByte},
                      ModemByteCase{"negative", 0xFF, kStatusUnexpectedByte}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransmitTest, AByteOutsideADrainWaitIsMappedTheSameWay) {
  peer().OnReceive([this](emu::LineByte) {
    if (++taken_ == 5) peer().Send(0x00, kUserRate);
  });
  Settings.Verbose = 0;
  EXPECT_EQ(TransmitCode(), 0u);
  EXPECT_EQ(CurrentStatus, kStatusUnexpectedByte);
}

TEST_F(TransmitTest, XonAndXoffPauseAndResumeAndAreNoErrors) {
  const std::size_t size = ImageSize(LoaderImageBlocks);
  emu::Nanoseconds paused_at = 0;
  std::size_t heard_while_paused = 0;
  peer().OnReceive([&, size](emu::LineByte) {
    ++taken_;
    if (taken_ == 1000) {
      peer().Send(kXoffByte, kUserRate);
      paused_at = Now();
      peer().SendAfter(500 * emu::kMillisecond, kXonByte, kUserRate);
    } else if (paused_at != 0 && Now() > paused_at + 10 * emu::kMillisecond &&
               Now() < paused_at + 500 * emu::kMillisecond) {
      ++heard_while_paused;
    }
    if (taken_ == size) peer().SendAfter(emu::kMillisecond, 20, kUserRate);
  });
  EXPECT_EQ(TransmitLoader(), 1u);
  EXPECT_EQ(heard_while_paused, 0u);
  EXPECT_EQ(peer().HeardBytes(), ImageBytes(LoaderImageBlocks));
}

TEST_F(TransmitTest, AnXoffHeldPastTheDrainLimitIsNotResponding) {
  std::uint64_t paused_tick = 0;
  peer().OnReceive([&](emu::LineByte) {
    if (++taken_ == 10) {
      peer().Send(kXoffByte, kUserRate);
      paused_tick = Ticks();
    }
  });
  EXPECT_EQ(TransmitLoader(), 0u);
  EXPECT_EQ(CurrentStatus, kStatusModemNotResponding);
  EXPECT_GE(Ticks() - paused_tick, 179u);
  EXPECT_LE(Ticks() - paused_tick, 181u);
}

TEST_F(TransmitTest, TheCodeImageFillsTheBarWithFiftyCells) {
  const std::size_t size = ImageSize(CodeImageChunks);
  std::size_t heard_at_first_cell = 0;
  bool cell_seen = false;
  peer().OnReceive([&, size](emu::LineByte) {
    if (++taken_ == size) peer().SendAfter(emu::kMillisecond, 20, kUserRate);
  });
  // The raw cell reaches the output at once; looking every few points is
  // enough, as a byte takes far longer on the line than eight points.
  pc().machine().SetPointHook([&](std::uint64_t point) {
    if (!cell_seen && point % 8 == 0 && Written().find('\xDB') != std::string::npos) {
      cell_seen = true;
      heard_at_first_cell = taken_;
    }
  });
  EXPECT_EQ(TransmitCode(), 1u);
  pc().machine().SetPointHook(nullptr);
  // The first cell is written before the byte that completes the first
  // progress block is queued; by then at most the queue's 11 bytes, the
  // holding and the shift register lag behind.
  const std::size_t before_first_block_ends = ProgressBlockSize - 1u;
  EXPECT_LE(heard_at_first_cell, before_first_block_ends);
  EXPECT_GE(heard_at_first_cell, before_first_block_ends - 13u);
}

TEST_F(TransmitTest, TheBarAndItsCellsAsTheConsoleShowsThem) {
  const std::size_t size = ImageSize(CodeImageChunks);
  peer().OnReceive([&, size](emu::LineByte) {
    if (++taken_ == size) peer().SendAfter(emu::kMillisecond, 20, kUserRate);
  });
  EXPECT_EQ(TransmitCode(), 1u);
  const std::string output = Output();
  EXPECT_EQ(std::count(output.begin(), output.end(), '\xDB'), 50);
  std::string bar = "  Transmitting Modem Code...\r\n  ";
  bar += std::string(50, '\xB0') + std::string(50, '\b');
  EXPECT_NE(output.find(bar), std::string::npos);
  EXPECT_NE(output.find("\b\r\n  Modem Calculating CRC...\r\n"), std::string::npos);
}

class TransmitOnConsoleTest : public TransmitTest {
 protected:
  TransmitOnConsoleTest() { terminal_output_ = true; }
};

TEST_F(TransmitOnConsoleTest, FiftyFullCellsStandOnTheScreen) {
  const std::size_t size = ImageSize(CodeImageChunks);
  peer().OnReceive([&, size](emu::LineByte) {
    if (++taken_ == size) peer().SendAfter(emu::kMillisecond, 20, kUserRate);
  });
  EXPECT_EQ(TransmitCode(), 1u);
  (void)Output();
  int bar_row = -1;
  for (int row = 0; row < emu::Console::kRows; ++row) {
    if (ScreenRow(row).rfind("  \xDB", 0) == 0) bar_row = row;
  }
  ASSERT_GE(bar_row, 0);
  EXPECT_EQ(ScreenRow(bar_row), "  " + std::string(50, '\xDB'));
}

TEST_F(TransmitTest, QuietModeDrawsNothing) {
  const std::size_t size = ImageSize(CodeImageChunks);
  peer().OnReceive([&, size](emu::LineByte) {
    if (++taken_ == size) peer().SendAfter(emu::kMillisecond, 20, kUserRate);
  });
  Settings.Verbose = 0;
  EXPECT_EQ(TransmitCode(), 1u);
  EXPECT_EQ(Output(), "");
}

TEST_F(TransmitTest, TheResetPauseLasts23Ticks) {
  const std::uint64_t start = Ticks();
  Settings.Verbose = 0;
  EXPECT_EQ(WaitForReset(), 1u);
  EXPECT_GE(Ticks() - start, 22u);
  EXPECT_LE(Ticks() - start, 23u);
  EXPECT_EQ(Output(), "  Waiting for modem to reset...\r\n");
}

}  // namespace
}  // namespace tkw::test
