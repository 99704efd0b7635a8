#include <gtest/gtest.h>

#include <vector>

#include "emulator/machine.h"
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

// The 8259A's inputs must stay high until the processor acknowledges:
// a request whose line falls first is gone (the chip answers an
// acknowledge that finds none with line 7's vector). A UART's output falls
// as soon as a register read takes its cause away, so a driver that reads
// IIR with interrupts off may leave nothing to be delivered.
TEST(Pic, RequestWhoseLineFallsBeforeTheAcknowledgeIsWithdrawn) {
  Pic8259 pic;
  pic.set_imr(0);
  pic.SetLine(3, true);
  EXPECT_EQ(pic.irr(), 0x08);
  pic.SetLine(3, false);
  EXPECT_EQ(pic.irr(), 0x00);
  EXPECT_EQ(pic.Acknowledge(), -1);
  // Masked, the same: the mask hides a request, it does not keep one.
  pic.set_imr(0x08);
  pic.SetLine(3, true);
  pic.SetLine(3, false);
  pic.set_imr(0);
  EXPECT_EQ(pic.Acknowledge(), -1);
  // Taken before it fell, it stays in service.
  pic.SetLine(3, true);
  ASSERT_EQ(pic.Acknowledge(), 0x0B);
  pic.SetLine(3, false);
  EXPECT_EQ(pic.isr(), 0x08);
  // The timer's output stays up until its request is taken.
  pic.Pulse(0);
  EXPECT_EQ(pic.irr(), 0x01);
  EXPECT_EQ(pic.Acknowledge(), 0x08);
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

TEST(Pic, SpecificEoiEndsOnlyTheLineItNames) {
  Pic8259 pic;
  pic.set_imr(0);
  for (int line : {4, 3, 1}) {  // each above the ones in service
    pic.Pulse(line);
    ASSERT_EQ(pic.Acknowledge(), pic::kVectorBase + line);
  }
  ASSERT_EQ(pic.isr(), 0x1A);
  // Not the highest in service, which a non-specific EOI would end.
  pic.Write(pic::kCommandPort, pic::kSpecificEoi | 3);
  EXPECT_EQ(pic.isr(), 0x12);
  // A line not in service: nothing changes.
  pic.Write(pic::kCommandPort, pic::kSpecificEoi | 6);
  EXPECT_EQ(pic.isr(), 0x12);
  pic.Write(pic::kCommandPort, pic::kSpecificEoi | 1);
  EXPECT_EQ(pic.isr(), 0x10);
}

struct InitCase {
  const char* name;
  std::uint8_t icw1;
  std::vector<std::uint8_t> words;  // to the data port after ICW1
  // How many of them are initialisation words; the rest are masks.
  std::size_t icw_count;
  std::uint8_t vector_base;
  std::uint8_t cascade;
  bool auto_eoi;
};

// ICW1 says which words follow: ICW3 only with a slave, ICW4 only when asked.
// A word the sequence does not take is the mask, and a sequence read one word
// too long or too short would swallow a mask or take one for a vector base.
TEST(Pic, InitialisationTakesTheWordsIcw1Announces) {
  const std::vector<InitCase> cases = {
      {"single, ICW4", pic::kIcw1 | pic::kIcw1Single | pic::kIcw1Icw4Needed,
       {0x08, pic::kIcw48086, 0xFC}, 2, 0x08, 0x00, false},
      {"single, no ICW4", pic::kIcw1 | pic::kIcw1Single, {0x50, 0xFC}, 1, 0x50, 0x00, false},
      {"cascade, ICW4", pic::kIcw1 | pic::kIcw1Icw4Needed,
       {0x08, 0x04, pic::kIcw48086, 0xFC}, 3, 0x08, 0x04, false},
      {"cascade, no ICW4", pic::kIcw1, {0x70, 0x04, 0xFC}, 2, 0x70, 0x04, false},
      {"automatic EOI", pic::kIcw1 | pic::kIcw1Single | pic::kIcw1Icw4Needed,
       {0x08, pic::kIcw48086 | pic::kIcw4AutoEoi, 0xFC}, 2, 0x08, 0x00, true},
      // The low three bits of ICW2 are the line number's place.
      {"vector base bits", pic::kIcw1 | pic::kIcw1Single, {0x0F, 0xFC}, 1, 0x08, 0x00, false},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pic8259 pic;
    pic.Pulse(0);
    pic.Write(pic::kCommandPort, c.icw1);
    EXPECT_EQ(pic.irr(), 0) << "ICW1 starts over";
    EXPECT_EQ(pic.imr(), 0);
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(pic.initialising(), i < c.icw_count) << "word " << i;
      pic.Write(pic::kDataPort, c.words[i]);
    }
    EXPECT_FALSE(pic.initialising());
    EXPECT_EQ(pic.imr(), 0xFC) << "the mask after the sequence";
    EXPECT_EQ(pic.vector_base(), c.vector_base);
    EXPECT_EQ(pic.cascade(), c.cascade);
    EXPECT_EQ(pic.auto_eoi(), c.auto_eoi);

    pic.Pulse(1);
    EXPECT_EQ(pic.Acknowledge(), c.vector_base + 1);
    EXPECT_EQ(pic.isr(), c.auto_eoi ? 0x00 : 0x02);
  }
}

TEST(Pic, OnTheBusAtItsTwoPorts) {
  Machine machine;
  machine.BusWrite(pic::kDataPort, 0xF7);
  EXPECT_EQ(machine.pic().imr(), 0xF7);
  EXPECT_EQ(machine.BusRead(pic::kDataPort), 0xF7);
  machine.pic().set_imr(0xFF);
  machine.pic().Pulse(3);
  EXPECT_EQ(machine.BusRead(pic::kCommandPort), 0x08);
}

}  // namespace
}  // namespace tkw::emu
