#include <gtest/gtest.h>

#include "emulator/pic8259.h"

namespace tkw::emu {
namespace {

struct PicCase {
  const char* name;
  std::uint8_t mask;
  std::uint8_t raised;      // lines given a rising edge, in any order
  std::uint8_t in_service;  // lines acknowledged before (highest first)
  int expected_vector;      // -1: nothing for the processor
};

class PicPriority : public ::testing::TestWithParam<PicCase> {};

TEST_P(PicPriority, PicksHighestUnmaskedRequestAboveInService) {
  const PicCase& c = GetParam();
  Pic8259 pic;
  pic.set_imr(0);
  for (int line = 0; line < pic::kLines; ++line) {
    if (c.in_service & (1 << line)) {
      pic.Pulse(line);
      ASSERT_EQ(pic.Acknowledge(), pic::kVectorBase + line);
    }
  }
  pic.set_imr(c.mask);
  for (int line = pic::kLines - 1; line >= 0; --line) {
    if (c.raised & (1 << line)) pic.Pulse(line);
  }
  EXPECT_EQ(pic.Acknowledge(), c.expected_vector) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PicPriority,
    ::testing::Values(
        PicCase{"nothing raised", 0x00, 0x00, 0x00, -1},
        PicCase{"timer beats everything", 0x00, 0xFF, 0x00, 0x08},
        PicCase{"line 3 beats line 4", 0x00, 0x18, 0x00, 0x0B},
        PicCase{"masked line is skipped", 0x08, 0x18, 0x00, 0x0C},
        PicCase{"all masked", 0xFF, 0xFF, 0x00, -1},
        PicCase{"in-service line blocks lower ones", 0x00, 0x10, 0x08, -1},
        PicCase{"higher line interrupts one in service", 0x00, 0x01, 0x08, 0x08},
        PicCase{"in-service line blocks itself", 0x00, 0x08, 0x08, -1}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(Pic, NonSpecificEoiEndsHighestInService) {
  Pic8259 pic;
  pic.set_imr(0);
  pic.Pulse(4);
  ASSERT_EQ(pic.Acknowledge(), 0x0C);
  pic.Pulse(1);
  ASSERT_EQ(pic.Acknowledge(), 0x09);
  EXPECT_EQ(pic.isr(), 0x12);
  pic.Write(pic::kCommandPort, pic::kNonSpecificEoi);
  EXPECT_EQ(pic.isr(), 0x10);
  pic.Write(pic::kCommandPort, pic::kNonSpecificEoi);
  EXPECT_EQ(pic.isr(), 0x00);
}

TEST(Pic, InputsAreEdgeTriggered) {
  Pic8259 pic;
  pic.set_imr(0);
  pic.SetLine(3, true);
  ASSERT_EQ(pic.Acknowledge(), 0x0B);
  pic.Write(pic::kCommandPort, pic::kNonSpecificEoi);
  // Still high, but no new edge: no new request.
  pic.SetLine(3, true);
  EXPECT_EQ(pic.Acknowledge(), -1);
  pic.SetLine(3, false);
  pic.SetLine(3, true);
  EXPECT_EQ(pic.Acknowledge(), 0x0B);
}

TEST(Pic, MaskRegisterAndRequestsReadBack) {
  Pic8259 pic;
  EXPECT_EQ(pic.Read(pic::kDataPort), pic::kBiosMask);
  pic.Write(pic::kDataPort, 0xF7);
  EXPECT_EQ(pic.Read(pic::kDataPort), 0xF7);
  pic.Pulse(3);
  pic.Pulse(5);
  EXPECT_EQ(pic.Read(pic::kCommandPort), 0x28);  // IRR by default
  pic.Write(pic::kCommandPort, pic::kOcw3 | pic::kOcw3ReadIsr);
  EXPECT_EQ(pic.Read(pic::kCommandPort), 0x00);
  ASSERT_EQ(pic.Acknowledge(), 0x0B);
  EXPECT_EQ(pic.Read(pic::kCommandPort), 0x08);
}

}  // namespace
}  // namespace tkw::emu
