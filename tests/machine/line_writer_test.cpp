// The writer that keeps the trace and the event file off the emulated PC's
// loop: a file that takes nothing (here a pipe nobody reads, standing for a
// disk that holds its writes) must not hold up the caller, and what it was
// given still arrives whole and in order once the file takes it again.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "emulator/line_writer.h"

namespace tkw::emu {
namespace {

// Fills the pipe's buffer, so that the next write to it would wait.
std::string FillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string filler;
  const std::string line(63, 'f');
  while (write(fd, (line + "\n").data(), line.size() + 1) > 0) filler += line + "\n";
  fcntl(fd, F_SETFL, flags);
  return filler;
}

TEST(LineWriterTest, FileThatTakesNothingHoldsUpNoCaller) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string filler = FillPipe(ends[1]);
  auto writer = std::make_unique<LineWriter>(ends[1], /*owns=*/true);
  const std::string lines = "0.000000000 COM2 rate 9600\n0.731450868 COM2 rate 57600\n";
  // Were the caller to wait for the pipe here, it would wait for ever.
  writer->Write(lines.substr(0, 27));
  writer->Write(lines.substr(27));
  std::string read_back;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) read_back.append(buffer, n);
  });
  EXPECT_EQ(writer->Flush(), "");
  // The pipe closes with the writer; the reader then sees its end.
  writer.reset();
  reader.join();
  close(ends[0]);
  EXPECT_EQ(read_back, filler + lines);
}

TEST(LineWriterTest, FailedWriteIsToldAtTheFlush) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  LineWriter writer(ends[1], /*owns=*/true);
  writer.Write("0.000000000 COM2 rate 9600\n");
  EXPECT_NE(writer.Flush(), "");
}

}  // namespace
}  // namespace tkw::emu
